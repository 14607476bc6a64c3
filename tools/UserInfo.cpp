#include "UserInfo.h"

#include <cctype>

namespace qthost {

std::string hideUserInfo(const std::string& text, UserInfoIn kind) {
    std::string shown;
    std::size_t copied = 0;  // text before this is in `shown`
    std::size_t from = 0;
    for (std::size_t found; (found = text.find("://", from)) != std::string::npos;) {
        const std::size_t start = found + 3;
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               (kind == UserInfoIn::Source || !std::isspace(static_cast<unsigned char>(text[end]))))
            ++end;
        from = start;
        if (end == start) continue;
        const std::size_t at = text.rfind('@', end - 1);
        if (at == std::string::npos || at < start) continue;
        shown.append(text, copied, start - copied).append("***");
        copied = from = at;
    }
    if (copied == 0) return text;
    return shown.append(text, copied, std::string::npos);
}

}  // namespace qthost
