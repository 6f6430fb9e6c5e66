#include "gtk/key_file_store.h"

#include <glib/gstdio.h>

#include "core/relay.h"

namespace shellgtk {
namespace {
constexpr const char* kGroup = "quorvelbot";
}

KeyFileStore::KeyFileStore() : file_(g_key_file_new()) {
  gchar* p = g_build_filename(g_get_user_config_dir(), "quorvel", "quorvelbot.ini", nullptr);
  path_ = p;
  g_free(p);
  GError* err = nullptr;
  if (!g_key_file_load_from_file(file_, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, &err)) {
    if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      shellcore::PrintLine(std::string("⚠️ Warning: could not read preferences from ") + path_ +
                           ": " + err->message);
    }
    g_error_free(err);
  }
}

KeyFileStore::~KeyFileStore() { g_key_file_free(file_); }

bool KeyFileStore::Has(const std::string& key) const {
  return g_key_file_has_key(file_, kGroup, key.c_str(), nullptr);
}

bool KeyFileStore::GetBool(const std::string& key) const {
  GError* err = nullptr;
  gboolean v = g_key_file_get_boolean(file_, kGroup, key.c_str(), &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  return v;
}

std::optional<std::string> KeyFileStore::GetString(const std::string& key) const {
  gchar* v = g_key_file_get_string(file_, kGroup, key.c_str(), nullptr);
  if (!v) return std::nullopt;
  std::string s = v;
  g_free(v);
  return s;
}

void KeyFileStore::SetBool(const std::string& key, bool value) {
  g_key_file_set_boolean(file_, kGroup, key.c_str(), value);
  save();
}

void KeyFileStore::SetString(const std::string& key, const std::string& value) {
  g_key_file_set_string(file_, kGroup, key.c_str(), value.c_str());
  save();
}

void KeyFileStore::save() {
  gchar* dir = g_path_get_dirname(path_.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  GError* err = nullptr;
  if (!g_key_file_save_to_file(file_, path_.c_str(), &err)) {
    // Said once: a read-only configuration folder must not flood the log on every toggle.
    if (!warned_) {
      shellcore::PrintLine(std::string("⚠️ Warning: could not save preferences to ") + path_ +
                           ": " + err->message);
      warned_ = true;
    }
    g_error_free(err);
  }
}

}  // namespace shellgtk
