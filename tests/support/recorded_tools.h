#pragma once

#include "common/process.h"

#include <QString>

// Answers the collection's calls of dmidecode, lsblk and smartctl in-process,
// from one computer's recorded outputs in `machine_dir` (dmidecode.txt, a full
// dump; lsblk.json; smartctl/NAME.txt), with what the real tools would print.
// Any other call gets the shell's "not found" and status 127.
process::Runner recorded_tools(const QString& machine_dir);
