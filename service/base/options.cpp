#include "base/options.h"

namespace base {

bool ParsedArgs::Has(const std::string& name) const {
  for (const auto& o : Options) {
    if (o.Name == name) return true;
  }
  return false;
}

ParsedArgs ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      out.Error = "unexpected argument '" + arg + "'";
      return out;
    }
    size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    std::string name = arg.substr(0, eq);
    const OptionSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (name == s.Long || (!s.Short.empty() && name == s.Short)) spec = &s;
    }
    if (spec == nullptr) {
      out.Error = "unknown option '" + name + "'";
      return out;
    }
    ParsedOption option{spec->Long, ""};
    if (eq != std::string::npos) {
      if (!spec->TakesValue) {
        out.Error = "option '" + spec->Long + "' takes no value";
        return out;
      }
      option.Value = arg.substr(eq + 1);
    } else if (spec->TakesValue) {
      if (i + 1 >= args.size()) {
        out.Error = "option '" + spec->Long + "' needs a value";
        return out;
      }
      option.Value = args[++i];
    }
    out.Options.push_back(std::move(option));
  }
  return out;
}

}  // namespace base
