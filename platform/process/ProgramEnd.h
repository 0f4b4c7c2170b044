#pragma once
// How the services' programs end: standard output and error are flushed and
// the process ends at once, without static destructors or exit handlers.
// Threads that are never joined (the channel's I/O thread, procedure runs
// still in progress) would otherwise meet objects destroyed under them.

[[noreturn]] void EndProgram(int exitCode);
