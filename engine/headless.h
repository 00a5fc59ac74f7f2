#pragma once

#include "engine/config.h"
#include "engine/probe.h"

#include <qcoro/qcorotask.h>

#include <cstdio>

namespace zerafin {

// The unattended self-check: scans, sweeps one camera, sends when asked to,
// writes its progress to standard output and ends the process with status 0
// or 1. It never completes: every path ends the process, so the caller starts
// it and does not wait for it. It may end the process before the caller's
// event loop has even started.
QCoro::Task<void> _runHeadless(Config config = Config::builtIn());

// The unattended run's log function: each line to `out` behind four spaces,
// flushed at once.
LogFunction _headlessLog(std::FILE* out);

}  // namespace zerafin
