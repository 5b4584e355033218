// oviptv play: hands one channel to the viewer's player, never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Player {
  const char *name;
  const char *user_agent; // option that sets the User-Agent
  const char *referer;    // option that sets the Referer
  bool value_apart;       // the value is the next word ("-referer R"), not "--opt=R"
};

// mpv, vlc, ffplay: the order in which they are tried.
const std::vector<Player> &players();
const Player *player_named(std::string_view name);

// Splits `s` into words as a POSIX shell would (blanks, '…', "…", backslash), without any
// expansion. False with a message for an unfinished quote or escape.
bool split_words(std::string_view s, std::vector<std::string> &out, std::string &err);

// Only network streams go to a player; its own pseudo-protocols (edl://, av://, file:) do not.
bool is_stream_url(std::string_view url);

// The executable `name` found on PATH, "" when there is none.
std::string find_on_path(const std::string &name);

std::vector<std::string> player_argv(const Player &p, const std::string &url,
                                     const std::string &user_agent, const std::string &referer,
                                     const std::vector<std::string> &extra);

// Starts `path` with `argv`, waits, and returns its exit status (128 + signal when killed),
// or -1 with a message when it could not be started.
int run_player(const std::string &path, const std::vector<std::string> &argv, std::string &err);
