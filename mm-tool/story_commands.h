#pragma once

#include "mm-tool/commands.h"

// The commands that tell and shape a computer's story rather than check it:
// history prints the changes the daily check saw; accept records, lists and
// removes an administrator's accepted changes. Each returns its exit status.
namespace story_commands {

// 0, or 1 when the history cannot be read.
int history(const commands::Options& options);

// 0; 1 when the request cannot be taken (a usage error, a field without an
// accepted-able difference in the kept report, a file that cannot be
// trusted or written); 32 when the acceptance was written but its journal
// entry was not.
int accept(const commands::Options& options);

} // namespace story_commands
