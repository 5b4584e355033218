/*
 * Finds an external media player, builds its argument list and runs it to its end. A table entry
 * from players tells player_argv how that player spells its options, find_on_path turns a name
 * into a full path, and run_player takes the path and the arguments separately. No shell is
 * involved: split_words does the quoting rules itself, without expanding variables or patterns.
 */
#include "oviptv_play.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The regular-file test matters because directories usually pass X_OK too.
bool executable_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Restores the caller's handlers: while the player runs, ^C and ^\ are its to handle.
struct IgnoreInterrupts {
  // A ^C at the terminal goes to the whole foreground process group, so without this it would also
  // end the tool while it waits.
  struct sigaction old_int {}, old_quit {};
  IgnoreInterrupts() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
  }
  ~IgnoreInterrupts() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
  }
};

} // namespace

const std::vector<Player> &players() {
  // The last field says whether an option and its value are two arguments or one joined string.
  // Being static, the table keeps pointers from player_named valid.
  static const std::vector<Player> all = {
      {"mpv", "--user-agent=", "--referrer=", false},
      {"vlc", "--http-user-agent=", "--http-referrer=", false},
      {"ffplay", "-user_agent", "-referer", true},
  };
  return all;
}

const Player *player_named(std::string_view name) {
  for (const Player &p : players())
    if (name == p.name) return &p;
  return nullptr;
}

bool split_words(std::string_view s, std::vector<std::string> &out, std::string &err) {
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (is_blank(c)) {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    // Tracked apart from the word's text, so that '' still yields an empty argument.
    in_word = true;
    if (c == '\\') {
      if (++i == s.size()) return err = "a trailing backslash", false;
      if (s[i] != '\n') word += s[i]; // backslash-newline joins lines
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return err = "an unfinished '", false;
      word.append(s.substr(i + 1, end - i - 1));
      // Leaves i on the closing quote; the loop's own step moves past it.
      i = end;
    } else if (c == '"') {
      for (i++;; i++) {
        if (i == s.size()) return err = "an unfinished \"", false;
        if (s[i] == '"') break;
        // Inside double quotes a backslash escapes only these; elsewhere it stays.
        if (s[i] == '\\' && i + 1 < s.size() && std::strchr("\"\\$`\n", s[i + 1])) {
          if (s[++i] != '\n') word += s[i];
        } else {
          word += s[i];
        }
      }
    } else {
      word += c;
    }
  }
  if (in_word) out.push_back(word);
  return true;
}

bool is_stream_url(std::string_view url) {
  static const char *const schemes[] = {"http", "https", "rtmp", "rtmps", "rtsp",
                                        "rtp",  "udp",   "mms",  "srt"};
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  for (const char *s : schemes) {
    if (scheme.size() != std::strlen(s)) continue;
    bool same = true;
    // Setting bit 0x20 lowers ASCII capitals, so HTTP matches http.
    for (size_t i = 0; i < scheme.size() && same; i++)
      same = (scheme[i] | 0x20) == s[i];
    if (same) return true;
  }
  return false;
}

std::string find_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    // With no colon left, substr takes the rest, so the last entry is tried before the loop gives
    // up. An empty entry means the current directory: /a::/b tries /a, . and /b.
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// With user agent X and no referer, mpv gets --user-agent=X while ffplay gets -user_agent and X;
// the empty referer adds nothing.
std::vector<std::string> player_argv(const Player &p, const std::string &url,
                                     const std::string &user_agent, const std::string &referer,
                                     const std::vector<std::string> &extra) {
  std::vector<std::string> argv{p.name};
  auto add = [&](const char *opt, const std::string &value) {
    if (value.empty()) return;
    if (p.value_apart) {
      argv.push_back(opt);
      argv.push_back(value);
    } else {
      argv.push_back(std::string(opt) + value);
    }
  };
  add(p.user_agent, user_agent);
  add(p.referer, referer);
  argv.insert(argv.end(), extra.begin(), extra.end());
  // All three end their options at "--", so a URL can never be read as one.
  argv.push_back("--");
  argv.push_back(url);
  return argv;
}

int run_player(const std::string &path, const std::vector<std::string> &argv, std::string &err) {
  std::vector<char *> args;
  // These pointers borrow argv's strings, which must stay unchanged until the spawn returns.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec, so without this reset the player would inherit the
  // SIG_IGN set just below and miss ^C.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  IgnoreInterrupts quiet;
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so rc is used rather than errno.
  if (rc != 0) {
    err = path + ": " + std::strerror(rc);
    return -1;
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      err = std::string("waiting for the player: ") + std::strerror(errno);
      return -1;
    }
  }
  // Follows the shell's convention: a player ended by SIGINT, signal 2, gives 130. That keeps -1
  // for failures to start or wait.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return WEXITSTATUS(st);
}
