#pragma once

#include <glib.h>

#include <string>

#include "core/preferences.h"

namespace shellgtk {

// The shell's user defaults as a key file, $XDG_CONFIG_HOME/quorvel/quorvelbot.ini. Every
// write saves the whole file atomically; keys this version does not know are kept.
class KeyFileStore : public shellcore::PreferenceStore {
 public:
  KeyFileStore();
  ~KeyFileStore() override;
  const std::string& path() const { return path_; }

  bool Has(const std::string& key) const override;
  bool GetBool(const std::string& key) const override;
  std::optional<std::string> GetString(const std::string& key) const override;
  void SetBool(const std::string& key, bool value) override;
  void SetString(const std::string& key, const std::string& value) override;

 private:
  void save();

  std::string path_;
  GKeyFile* file_;
  bool warned_ = false;
};

}  // namespace shellgtk
