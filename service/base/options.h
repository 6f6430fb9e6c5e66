#pragma once

#include <string>
#include <vector>

// Command-line options of the two programs, read the GNU way: "--name VALUE", "--name=VALUE",
// short aliases ("-h"). Anything the program does not know is an error that names it, so a
// mistyped option never starts the program with the option silently ignored.
namespace base {

struct OptionSpec {
  std::string Long;   // "--trigger"
  std::string Short;  // "-V", or "" for none
  bool TakesValue = false;
};

struct ParsedOption {
  std::string Name;   // the long name, also when the short alias was given
  std::string Value;  // "" for options without a value
};

struct ParsedArgs {
  std::vector<ParsedOption> Options;  // in the order given
  std::string Error;                  // "" when every argument was understood
  bool Has(const std::string& name) const;
};

// args: the arguments after the program's name.
ParsedArgs ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

}  // namespace base
