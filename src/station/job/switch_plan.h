// The tool's switches against the job's ports, before anything runs.
#pragma once

#include <string>

#include "station/job/job_options.h"

// The tool's switches against the ports, before anything runs: no /p:; with a bus,
// addresses on every port and no /a:; and none of the sets switchRefusal refuses
// (a /s:*: of a serial range counts as the number each run gets). False with a
// refusal. switchesFrom says where the switches were given, in refusals:
// "after '--'" on a command line, "in the job file" for a job's.
bool checkToolSwitches(const StationOptions& options, std::string& refusal,
                       const std::string& switchesFrom = "after '--'");
