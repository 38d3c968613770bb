// A job's runs: the tool started once per reader, a thread per port running that
// port's readers one after another, their output followed into the transcripts,
// the board (or a line per ended run) and the log, Ctrl+C ending them in order,
// then the summary.
#pragma once

#include <string>

#include "station/job/job_file.h"
#include "station/job/job_options.h"
#include "station/job/recorder.h"

// readerflash's exit codes.
constexpr int EXIT_ALL_OK = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_REFUSED = 2;
// Every run passed, but a record of the job could not be kept: a run not in the
// run database ("not recorded"), a log row or a transcript incomplete.
constexpr int EXIT_NOT_RECORDED = 3;
constexpr int EXIT_INTERRUPTED = 130;

// Prepares the job (the firmware files read, checked, hashed and copied; jobFile's
// pins checked against them when given; transcripts and log opened) and runs it.
// The exit code; -1 with a refusal when the job could not be prepared, and then
// nothing was run and nothing of the job is left behind (also after Ctrl+C).
int runJob(const StationOptions& options, const std::string& toolPath, JobRecorder& recorder,
           const JobFile* jobFile, std::string& refusal);

// A job from readerflash's command line (Action::Run): the job file read into
// options when given, the serial-number switches checked, the tool found, the
// database prepared, then runJob. Refusals are printed ("readerflash: ..." on
// stderr); the exit code.
int runJobFromCommandLine(StationOptions& options, const char* argv0);
