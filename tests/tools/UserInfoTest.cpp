// The host's lines never show a URL's user information: each case is a text
// and what the host prints of it.
#include <gtest/gtest.h>

#include <string>

#include "UserInfo.h"

namespace qthost {
namespace {

struct Case {
    const char* text;
    UserInfoIn kind;
    const char* shown;
};

TEST(UserInfo, HiddenInEveryUrlAndNowhereElse) {
    const Case cases[] = {
        {"http://user:secret@127.0.0.1:8080/x.mp3", UserInfoIn::Source, "http://***@127.0.0.1:8080/x.mp3"},
        {"https://user@h", UserInfoIn::Source, "https://***@h"},
        {"hls://http://u:p@h/index.m3u8", UserInfoIn::Source, "hls://http://***@h/index.m3u8"},
        {"ftp://u:p@h/x.mp3", UserInfoIn::Source, "ftp://***@h/x.mp3"},
        // The last '@' of the host part ends it; a password may hold '@' or a space.
        {"http://u:p@ss@h/x", UserInfoIn::Source, "http://***@h/x"},
        {"http://u:p ss@h/x", UserInfoIn::Source, "http://***@h/x"},
        {"http://u:p@h?q=a@b", UserInfoIn::Source, "http://***@h?q=a@b"},
        // '@' after the host part is no user information.
        {"http://h/a@b.mp3", UserInfoIn::Source, "http://h/a@b.mp3"},
        {"http://h?u=a@b", UserInfoIn::Source, "http://h?u=a@b"},
        {"http://h#a@b", UserInfoIn::Source, "http://h#a@b"},
        {"/music/a@b.mp3", UserInfoIn::Source, "/music/a@b.mp3"},
        {"http://@h/", UserInfoIn::Source, "http://***@h/"},
        {"http://***@h/x", UserInfoIn::Source, "http://***@h/x"},
        {"", UserInfoIn::Source, ""},
        {"http://", UserInfoIn::Source, "http://"},
        // Lines: every URL in them, each ending at its word's end.
        {"http://u:p@h: 3 Network socket error. No internet? (user information in URLs is not supported)",
         UserInfoIn::Line, "http://***@h: 3 Network socket error. No internet? (user information in URLs is not supported)"},
        {"hls://http://u:p@h/i.m3u8: 2002 Empty HLS stream. (playlist http://u:p@h/v.m3u8 failed: 3 ...)",
         UserInfoIn::Line, "hls://http://***@h/i.m3u8: 2002 Empty HLS stream. (playlist http://***@h/v.m3u8 failed: 3 ...)"},
        {"http://h:80 failed for a@b", UserInfoIn::Line, "http://h:80 failed for a@b"},
        {"mail me@h about http://h/x", UserInfoIn::Line, "mail me@h about http://h/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string shown = hideUserInfo(c.text, c.kind);
        EXPECT_EQ(shown, c.shown);
        // Hidden text stays as it is.
        EXPECT_EQ(hideUserInfo(shown, c.kind), shown);
    }
}

}  // namespace
}  // namespace qthost
