// What the commands of oviptv share: the options, the loaded library and the transport tap.
#pragma once

#include <string>
#include <vector>

#include "oviptv_lib.h"
#include "oviptv_tap.h"

// Exit statuses of the tool's own (sysexits.h); 1 to 9 are the library's codes negated.
constexpr int kExitUsage = 64;       // EX_USAGE: the command line
constexpr int kExitNoInput = 66;     // EX_NOINPUT: --offline or --cacert file unusable
constexpr int kExitUnavailable = 69; // EX_UNAVAILABLE: library, transport or player missing
constexpr int kExitSoftware = 70;    // EX_SOFTWARE: an answer the tool cannot read
constexpr int kExitIo = 74;          // EX_IOERR: standard output cannot be written

struct Options {
  std::string url, lib, offline, cacert, player;
  std::vector<std::string> player_args;
  bool json = false;
  long timeout_ms = 0, connect_timeout_ms = 0;
  int max_age = -1;
};

struct Context {
  const Lib &lib;
  const Options &opt;
  Tap &tap;
  std::string settings; // the settings document every operation gets

  // Prints why `what` failed, in the tool's words where it can tell more than the library's
  // message, and returns the exit status.
  int fail(const std::string &what, const Answer &a) const;

  // The channels (or folders) of `folder`; a folder may also be named as it is displayed,
  // with "∕" for "/", when no folder has that exact id.
  Answer list_folder(const std::string &folder) const;
};

// Control characters of playlist text would reach the terminal as commands: shown as "?".
std::string printable(std::string_view s);

// The URL without user information, with query and fragment replaced, as the library shows it.
std::string redact_url(std::string_view url);
