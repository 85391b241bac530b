// The texts the operator reads about a password change: the same in the password window's box
// and from the control command. UTF-8, without a line end.
#pragma once

#include <string_view>

#include "protocol/ModerationOperations.h"

namespace velmira {

constexpr std::string_view PasswordChangeReply(PasswordChangeResult result) {
  switch (result) {
    case PasswordChangeResult::Changed:
      return "Contraseña cambiada.";
    case PasswordChangeResult::WrongOldPassword:
      return "Contraseña anterior incorrecta.";
    case PasswordChangeResult::Mismatch:
      return "Las contraseñas no coinciden.";
  }
  return {};
}

// A typed password that holds a character Windows-1252 lacks: no client could ever type it.
inline constexpr std::string_view PasswordNotWindows1252 =
    "La contraseña contiene caracteres no válidos.";

}  // namespace velmira
