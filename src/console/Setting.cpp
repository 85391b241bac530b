/*
 * Locates the server's INI file and turns its single value into the single-byte text the server
 * compares passwords with. Absence falls back to the built-in default, while damage of any kind
 * throws, so a broken file is not mistaken for a missing one.
 */
#include "console/Setting.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include "text/Windows1252.h"

namespace velmira {

QString DefaultSettingPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Velmira/velmira-server.ini");
}

std::string LoadDefaultModeratorPassword(const QString& path) {
  const QFileInfo file(path);
  if (!file.exists()) return DefaultModeratorPasswordValue;
  if (!file.isFile() || !file.isReadable()) {
    throw SettingError("cannot read the setting file " + path.toStdString());
  }
  QSettings settings(path, QSettings::IniFormat);
  const QVariant value = settings.value(DefaultModeratorPasswordKey);
  // QSettings does not throw: without these checks a failed read would look like an absent key and
  // quietly give the default.
  if (settings.status() == QSettings::AccessError) {
    throw SettingError("cannot read the setting file " + path.toStdString());
  }
  if (settings.status() == QSettings::FormatError) {
    throw SettingError("the setting file " + path.toStdString() + " is not a valid INI file");
  }
  if (!value.isValid()) return DefaultModeratorPasswordValue;
  // An unquoted comma makes the INI reader split the text into a list; join it back.
  const QString text = value.typeId() == QMetaType::QStringList
                           ? value.toStringList().join(QLatin1Char(','))
                           : value.toString();
  // The text passes through UTF-8 on the way: "é" arrives as C3 A9 and leaves as the one byte E9.
  auto bytes = Utf8ToWindows1252(text.toStdString());
  if (!bytes) {
    throw SettingError("the setting " + std::string(DefaultModeratorPasswordKey) + " in " +
                       path.toStdString() + " holds characters that Windows-1252 cannot hold");
  }
  return *bytes;
}

}  // namespace velmira
