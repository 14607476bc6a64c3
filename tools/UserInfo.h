#pragma once
// No line the host prints holds a URL's user information (its password):
// "http://USER:PASSWORD@host/x.mp3" is shown as "http://***@host/x.mp3".
#include <string>

namespace qthost {

// Whether `text` is one source as given on the command line, or a line of any
// words.
enum class UserInfoIn { Source, Line };

// `text` with the user information of every URL in it shown as "***". Every
// "://" starts a host part that runs to the first '/', '?' or '#' (in a Line
// also to the first white space, where a word ends); when it holds an '@',
// what comes before its last '@' becomes "***". A Source is taken whole, so a
// password with a space in it is hidden too. Text without such a part comes
// back unchanged, and hidden text hides to itself.
std::string hideUserInfo(const std::string& text, UserInfoIn kind);

}  // namespace qthost
