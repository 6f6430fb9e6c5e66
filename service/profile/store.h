#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "profile/text.h"

// The user's profiles on disk: $XDG_CONFIG_HOME/quorvel/profiles/<name>/ holds cv, job and
// notes, each as .md, .txt or .pdf, so a user may also put files there by hand. Everything is
// read from disk when asked for; nothing is kept but the text of PDFs already read.
namespace profile {

inline constexpr std::array<std::string_view, 3> kParts = {"cv", "job", "notes"};

// The user's configuration folder, beside the settings file: $XDG_CONFIG_HOME/quorvel.
std::filesystem::path ConfigDir();
std::filesystem::path ProfilesDir();

struct PartText {
  std::string Part;   // cv, job, notes
  std::string File;   // the file it came from ("cv.pdf"); empty when there is none
  std::string Text;   // empty when there is no file or it could not be read
  std::string Error;  // why a file that is there could not be read
};

struct Profile {
  std::string Name;
  std::array<PartText, 3> Parts;
  std::size_t Chars = 0;  // of the three texts together
  std::size_t Tokens = 0;
};

// Names of the profile directories, sorted; directories whose names are not valid are left out.
std::vector<std::string> ListProfiles();
base::Result<Profile> LoadProfile(std::string_view name);

base::Error CreateProfile(std::string_view name);
base::Error DeleteProfile(std::string_view name);

// Replaces one part with the given bytes in the given format, creating the profile when it is
// missing. The text is checked first (size, UTF-8, a real PDF), so on any error nothing is
// written. Empty text removes the part. The file is written whole under a temporary name and
// renamed over the old one; the part's files in other formats go after it.
base::Error SavePart(std::string_view name, std::string_view part, std::string_view bytes,
                     Format format);

// Writes a file of the user's (0600, folders 0700) whole or not at all.
base::Error WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);
base::Error MakePrivateDirs(const std::filesystem::path& dir);

}  // namespace profile
