#pragma once

// What crosses from the operator's desktop session to the window started as
// the superuser. pkexec keeps only DISPLAY and XAUTHORITY of the caller's
// environment; the scale settings would be lost, so the launcher hands them
// to the root-side helper as NAME=VALUE arguments. The helper trusts none of
// them: each name must be on one short list and each value of its expected
// form, since they come from an unprivileged caller.

#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launch {

// An argument the helper will not pass on to the window.
struct RefusedArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The launcher's side: the allowed NAME=VALUE entries of its environment
// (given as environ lists it), in list order; entries of the wrong form are
// left out, so a stray setting costs the scale, not the window.
std::vector<std::string> helper_arguments(const std::vector<std::string>& environment);

// The helper's side: checks its arguments and returns the window's
// environment, which is the helper's own (the minimal one pkexec gives) with
// the allowed names replaced by the arguments, Qt held to X11 and no session
// bus. Throws RefusedArgument for an unknown name, a value of the wrong form,
// a name given twice, or no DISPLAY at all.
std::vector<std::string> window_environment(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& own_environment);

// The user who asked for the window: pkexec's PKEXEC_UID in the helper's own
// environment, else the helper's real user.
uid_t caller(const std::vector<std::string>& own_environment);

// The helper's side, after window_environment: root would open whatever file
// the caller names as XAUTHORITY, so it is taken only as a regular file that
// `caller` owns. The name is opened without following a link and without
// opening what it names (a device's driver or a FIFO never sees it), checked
// on that descriptor, and then opened for reading through it; the window gets
// that descriptor (XAUTHORITY=/proc/self/fd/N), so a file put in its place
// afterwards is never read. Without XAUTHORITY there is nothing to do. Throws
// RefusedArgument saying why.
void hold_authority_file(std::vector<std::string>& environment, uid_t caller);

} // namespace launch
