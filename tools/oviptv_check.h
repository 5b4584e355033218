// oviptv check: which channels of a playlist answer, probed concurrently.
#pragma once

#include <string>

#include "oviptv_cli.h"
#include "oviptv_probe.h"

// The exit status of a check that found a channel dead or timed out; no other outcome of the
// tool's own uses it.
constexpr int kExitCheckFailed = 20;

// Probes the stream of every channel of `folder` ("" for the whole playlist) with `probe`
// and prints a table, or one JSON array with --json. Returns the exit status.
int check_command(const Context &cx, const std::string &folder, oviptv_probe_run_fn probe);
