#pragma once

#include <QString>

// Support contacts shown in the hotline field; fixed when the tool is built.
namespace support_settings {

inline const QString PHONE = QStringLiteral("8-800-000-00-00");
inline const QString EMAIL = QStringLiteral("support@veldoris.ru");

} // namespace support_settings
