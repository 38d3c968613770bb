/*
 * Defines the two program variants and the run's shared options; DOSTREL_VARIANT applies until
 * programVariant is changed.
 */
#include "options/run_options.h"

const ProgramVariant TARNWICK_VARIANT = {
    "Tarnwick", "====", "zel", "ZEL", "/zel:\"C:\\My Documents\\ZEL v2.00.hex\"", true};

const ProgramVariant DOSTREL_VARIANT = {
    "Dostrel", "===", "kob", "KOB", "/kob:\"C:\\My Documents\\KOB v2.00.hex\"", false};

RunOptions runOptions;
const ProgramVariant* programVariant = &DOSTREL_VARIANT;
