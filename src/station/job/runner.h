// A job's runs: the tool started once per reader, a thread per port running that
// port's readers one after another, their output followed into the transcripts,
// the board (or a line per ended run) and the log, Ctrl+C ending them in order,
// then the summary.
#pragma once

#include <string>

#include "station/job/job_options.h"
#include "station/job/plan.h"
#include "station/job/recorder.h"

// readerflash's exit codes.
constexpr int EXIT_ALL_OK = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_REFUSED = 2;
// Every run passed, but a record of the job could not be kept: a run not in the
// run database ("not recorded"), a log row or a transcript incomplete.
constexpr int EXIT_NOT_RECORDED = 3;
constexpr int EXIT_INTERRUPTED = 130;

// Runs the planned job: the transcripts and the log opened, then the runs. The
// exit code; -1 with a refusal when a transcript or the log cannot be written, and
// then nothing was run and nothing of the job is left behind (also after Ctrl+C).
int runJob(const JobPlan& plan, JobRecorder& recorder, std::string& refusal);

// A job from readerflash's command line (Action::Run): the job planned
// (makeJobPlan), then runJob. Refusals are printed
// ("readerflash: ..." on stderr); the exit code.
int runJobFromCommandLine(const StationOptions& options, const char* argv0);
