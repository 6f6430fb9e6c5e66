#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace config {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file into its variables, in file order. A syntax error rejects
// the whole text: the error is returned and no variable is.
base::Result<EnvPairs> ParseDotenv(const std::string& text);

// Reads and parses `path` into `out` without touching the environment. An error for a
// missing, unreadable or broken file (`missing` tells whether it simply does not exist).
base::Error ReadDotenv(const std::string& path, EnvPairs* out, bool* missing = nullptr);

// Reads and parses `path`, then sets every variable the process environment does not already
// have (an existing empty one included). An error for a missing, unreadable or broken file;
// `missing`, when given, tells whether the file simply does not exist.
base::Error LoadDotenv(const std::string& path, bool* missing = nullptr);

}  // namespace config
