// The lines a port's process sends its parent: each kind read back as it was written, and
// anything else read as nothing.
#include <gtest/gtest.h>

#include "cli/progresslink.h"

namespace {

using cli::progresslink::kind;
using cli::progresslink::message;
using cli::progresslink::parse;

// Without its newline, as the parent reads it off the pipe.
QByteArray unterminated(const QByteArray& line) {
    EXPECT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1);
    return line.chopped(1);
}

TEST(CliProgressLink, WrittenLinesReadBack) {
    namespace link = cli::progresslink;
    struct sent {
        QByteArray line;
        kind what;
        qint64 sent, total;
        QString text;
    } cases[] = {
        {link::progress(96, 1000), kind::progress, 96, 1000, {}},
        {link::progress(0, 0), kind::progress, 0, 0, {}},
        {link::progress(65536, 65536), kind::progress, 65536, 65536, {}},
        {link::monitor("   11 B0 01 C2"), kind::monitor, 0, 0, "   11 B0 01 C2"},
        {link::monitor("01 B0 00 B1 "), kind::monitor, 0, 0, "01 B0 00 B1 "},
        {link::begin(), kind::begin, 0, 0, {}},
        {link::line("/dev/ttyUSB0: device 7: done, 20000 bytes in 12.1 s"), kind::line, 0, 0,
         "/dev/ttyUSB0: device 7: done, 20000 bytes in 12.1 s"},
        {link::line(QString::fromUtf8("port \xc3\xa9: M 1 2")), kind::line, 0, 0,
         QString::fromUtf8("port \xc3\xa9: M 1 2")},
    };
    for (const sent& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const message m = parse(unterminated(c.line));
        EXPECT_EQ(m.what, c.what);
        EXPECT_EQ(m.sent, c.sent);
        EXPECT_EQ(m.total, c.total);
        EXPECT_EQ(m.text, c.text);
    }
    for (const char* other : {"P 96", "P x 1000", "P 1 2 3", "Q 1 2", "B ", "M", "", "p 1 2"})
        EXPECT_EQ(parse(other).what, kind::unknown) << other;
}

} // namespace
