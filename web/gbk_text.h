// Texts cross the console as UTF-8 and live in the database as GBK.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// GBK bytes of a UTF-8 text; nothing when the text is not valid UTF-8 or holds
// a character the database's GBK columns cannot carry (an emoji, the euro sign).
std::optional<std::string> Utf8ToGbk(std::string_view utf8);
// UTF-8 of stored GBK bytes; bytes that are not GBK come out as \xHH, as the
// daemon writes them into file names, so a damaged row still shows what it
// holds.
std::string GbkToUtf8(std::string_view gbk);
// Characters of a valid UTF-8 text (what a column width counts).
size_t Utf8Length(std::string_view utf8);

}  // namespace web
