// The one setting of the server, DefaultModeratorPassword, read from an INI file.
#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace velmira {

inline constexpr const char* DefaultModeratorPasswordKey = "DefaultModeratorPassword";
inline constexpr const char* DefaultModeratorPasswordValue = "brumal";

class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-user setting file: <config home>/Velmira/velmira-server.ini.
QString DefaultSettingPath();

// The setting's value as Windows-1252 bytes. A missing file, or a file without the key, gives
// the default; a file that cannot be read or parsed, or a value that Windows-1252 cannot hold,
// throws SettingError naming the file (never the value).
std::string LoadDefaultModeratorPassword(const QString& path);

}  // namespace velmira
