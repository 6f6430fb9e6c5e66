#pragma once

#include <sys/types.h>

#include <string>

#include "core/environment.h"

namespace shellgtk {

struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the one pipe that carries the child's stdout and stderr
};

// Starts program in dir with exactly env. The child is tied to this process: it gets SIGTERM
// when the shell ends in any way, a kill -9 or a crash included, so no service is ever left
// behind. Returns false with a description in *error when the program could not be started
// (the exec's own failure included, reported through a close-on-exec pipe).
bool SpawnChild(const std::string& program, const std::string& dir,
                const shellcore::Environment& env, Child* child, std::string* error);

// The directory holding the running executable (symbolic links resolved), so the shell finds
// its service wherever it was started from.
std::string ExecutableDirectory();

}  // namespace shellgtk
