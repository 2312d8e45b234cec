// Process signals: SIGINT, SIGTERM and SIGHUP (the user asking the program to
// end) are handed to one function on a thread of the host layer, never in
// signal context; SIGPIPE is ignored so a closed peer cannot kill the process.
#pragma once

typedef void HostQuitFn(int signo);

// Installs the handlers (a self-pipe written by the signal handler, read by
// the host's signal thread, which calls fn with the signal number). Calling it
// again replaces fn. false with errno set when the host refuses.
bool host_signals_install(HostQuitFn *fn);
