// The language of every line pelmora writes on its console (the banner, the
// TLS lines, the notices while it runs), chosen once from config.toml's
// `language`.
#pragma once

#include <string_view>

namespace pelmora {

enum class ConsoleLanguage { english, chinese };

// Chinese exactly for "zh", the value a new config.toml gets on a system
// whose first preferred language is a Chinese one; English for anything
// else a user may have written.
inline ConsoleLanguage console_language(std::string_view configured)
{
    return configured == "zh" ? ConsoleLanguage::chinese : ConsoleLanguage::english;
}

}  // namespace pelmora
