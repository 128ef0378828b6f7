/*
 * Exercises the mail decoding layer: header values with encoded words and raw bytes, RFC 5322
 * dates turned into UTC ISO text, HTML turned into plain text, and whole messages decoded into a
 * DecodedMail. Most tests are tables of raw input and expected UTF-8 output, and many also check
 * is_valid_utf8, because every decoder must return valid UTF-8 without NUL bytes whatever arrives.
 * A date that is absent or unreadable becomes the current time, which is_about_now checks within a
 * one-minute window. The last tests push the decoders with very large, deeply nested, randomly
 * mutated and concurrently decoded mails.
 */
#include "core/text.h"
#include "core/time.h"
#include "mail/mail_decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmaro {
namespace {

// These are the UTF-8 bytes of U+FFFD, the replacement character that the decoders put where input
// bytes cannot be read.
const std::string FFFD = "\xEF\xBF\xBD";

// Lines joined by CRLF, as mails travel.
std::string crlf(std::initializer_list<std::string_view> lines) {
    // Every line gets its own CRLF, the last one included, so crlf({"a", "b"}) gives "a\r\nb\r\n".
    // An empty entry makes the blank line that ends a header block.
    std::string out;
    for (std::string_view line : lines) {
        out.append(line);
        out.append("\r\n");
    }
    return out;
}

// True when `text` is a utc_iso time within a minute of now.
bool is_about_now(const std::string& text) {
    auto instant = parse_utc_iso(text);
    // parse_utc_iso gives an empty optional for text it cannot read, and that counts as "not now".
    if (!instant) return false;
    auto delta = now_utc() - *instant;
    // The window is open at both ends and reaches a minute to either side, so the test passes
    // whichever clock reading happens first.
    return delta < std::chrono::minutes(1) && delta > -std::chrono::minutes(1);
}

// ---------------------------------------------------------------------------
// Header values

TEST(DecodeMimeHeader, EncodedWordsInChineseCharsets) {
    // Each encoded word is "=?charset?B-or-Q?data?=". Both the charset label and the encoding
    // letter are matched without regard to case, as the mixed-case rows show.
    const std::pair<std::string, std::string> cases[] = {
        {"=?gb2312?B?1tDOxA==?=", "中文"},
        {"=?GB2312?Q?=D6=D0=CE=C4?=", "中文"},
        // Words labelled gb2312 holding GBK-only characters (喆 镕) still decode.
        {"=?gb2312?B?1Mu824a0?=", "运价喆"},
        {"=?gb2312?Q?=D4=CB=BC=DB=E9F?=", "运价镕"},
        {"=?gbk?B?tKzG2g==?=", "船期"},
        {"=?x-gbk?q?=B4=AC=C6=DA?=", "船期"},
        {"=?GB18030?B?tKzG2g==?=", "船期"},
        {"=?big5?B?pKSk5Q==?=", "中文"},
        {"=?Big5?Q?=B3f=BDL?=", "貨盤"},
        {"=?utf-8?B?5Lit5paH?=", "中文"},
        {"=?UTF-8?q?=E4=B8=AD=E6=96=87?=", "中文"},
        {"=?utf-8*zh-cn?B?5Lit5paH?=", "中文"}, // RFC 2231 language suffix
        {"=?utf-8?Q?a_b?=", "a b"},              // "_" is a blank in Q
        {"=??Q?plain?=", "plain"},                // no charset named: UTF-8
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(decode_mime_header(raw), expected) << raw;
}

// Only blanks, tabs or folds between two encoded words are dropped. Blanks next to plain text
// stay, the whole value is trimmed, and malformed words are kept exactly as written: an unknown
// encoding letter, a word with no closing "?=", or a bare "=?".
TEST(DecodeMimeHeader, JoiningUnfoldingAndLiterals) {
    const std::pair<std::string, std::string> cases[] = {
        // Blanks between adjacent encoded words only separate them.
        {"=?utf-8?B?5Lit?= =?utf-8?B?5paH?=", "中文"},
        {"=?utf-8?B?5Lit?=\t  =?gbk?B?tKzG2g==?=", "中船期"},
        {"=?utf-8?B?5Lit?==?utf-8?B?5paH?=", "中文"},
        // One character split over two words (E4 B8 | AD) survives.
        {"=?utf-8?B?5Lg=?= =?utf-8?B?rQ==?=", "中"},
        // Folded subjects are unfolded: the line break goes, the blank stays.
        {"=?utf-8?B?5Lit?=\r\n =?utf-8?B?5paH?=", "中文"},
        {"Cargo offer\r\n\tPanamax", "Cargo offer\tPanamax"},
        {"Re:\r\n =?gbk?B?tKzG2g==?= 5W", "Re: 船期 5W"},
        {"Re: =?utf-8?Q?=E4=B8=AD?= cargo", "Re: 中 cargo"},
        {"  padded  ", "padded"},
        {"", ""},
        {" \r\n ", ""},
        // Not encoded words: kept as written.
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"=?utf-8?B?5Lit", "=?utf-8?B?5Lit"},
        {"price =? tbn", "price =? tbn"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(decode_mime_header(raw), expected) << raw;
}

// Raw 8-bit bytes outside encoded words are read as UTF-8 when they are valid UTF-8, and otherwise
// as GBK-family text. Bytes that fit neither become U+FFFD, and NUL bytes are removed whether they
// are raw or encoded.
TEST(DecodeMimeHeader, RawBytesAndBadCharsets) {
    const std::pair<std::string, std::string> cases[] = {
        // Raw 8-bit GBK outside encoded words.
        {"\xD6\xD0\xCE\xC4 offer", "中文 offer"},
        {"\xB4\xAC\xC6\xDA =?utf-8?B?5Lit?=", "船期 中"},
        // Raw UTF-8 stays UTF-8.
        {"中文 offer", "中文 offer"},
        // Bytes that are neither UTF-8 nor GB18030.
        {"\xD6\xD0\xFF", "中" + FFFD},
        // An unknown charset reads as UTF-8 with replacement.
        {"=?x-unknown-zz?B?5Lit?=", "中"},
        {"=?no-such-charset?Q?a=FFb?=", "a" + FFFD + "b"},
        {"=?utf/../..?Q?ok?=", "ok"},
        // Undecodable bytes in a known charset.
        {"=?utf-8?Q?a=FFb?=", "a" + FFFD + "b"},
        {"=?big5?Q?=A4?=", FFFD},
        // NUL bytes never reach the text.
        {std::string("a\0b", 3), "ab"},
        {"=?utf-8?Q?a=00b?=", "ab"},
    };
    for (const auto& [raw, expected] : cases) {
        // Each output is also checked for validity, so a wrong expected string cannot hide output
        // that is not valid UTF-8.
        const std::string decoded = decode_mime_header(raw);
        EXPECT_EQ(decoded, expected) << raw;
        EXPECT_TRUE(is_valid_utf8(decoded)) << raw;
    }
}

// ---------------------------------------------------------------------------
// Dates

TEST(ParseEmailDate, ReadableDates) {
    // Every result is rendered in UTC with a "+00:00" suffix. For example, "Tue, 1 Dec 2026
    // 07:30:00 +0800" loses eight hours and crosses midnight, giving 30 November 23:30. The
    // two-digit years 26 and 99 land in 2026 and 1999.
    const std::pair<std::string, std::string> cases[] = {
        {"Mon, 14 Dec 2026 08:00:00", "2026-12-14T08:00:00+00:00"}, // no zone: UTC
        {"Mon, 14 Dec 2026 16:00:00 +0800", "2026-12-14T08:00:00+00:00"},
        {"Tue, 1 Dec 2026 07:30:00 +0800 (CST)", "2026-11-30T23:30:00+00:00"},
        {"Mon, 14 Dec 2026 08:00:00 -0500", "2026-12-14T13:00:00+00:00"},
        {"Mon, 14 Dec 2026 08:00:00 +0530", "2026-12-14T02:30:00+00:00"},
        {"Mon, 14 Dec 2026 08:00:00 EST", "2026-12-14T13:00:00+00:00"},
        {"Mon, 14 Dec 2026 08:00:00 GMT", "2026-12-14T08:00:00+00:00"},
        {"Mon, 14 Dec 2026 08:00:00 -0000", "2026-12-14T08:00:00+00:00"},
        {"Mon, 14 Dec 2026 08:00:00 +0000", "2026-12-14T08:00:00+00:00"},
        {"14 Dec 2026 08:00 +0100", "2026-12-14T07:00:00+00:00"},   // no day name, no seconds
        {"Mon,14 Dec 2026 08:00:00 +0000", "2026-12-14T08:00:00+00:00"}, // no blank after comma
        {"Mon, 14 Dec 26 08:00:00 +0000", "2026-12-14T08:00:00+00:00"},  // two-digit year
        {"Mon, 14 Dec 99 08:00:00 +0000", "1999-12-14T08:00:00+00:00"},
        {"Mon, 14 December 2026 08:00:00 +0000", "2026-12-14T08:00:00+00:00"},
        {"Mon, Dec 14 2026 08:00:00", "2026-12-14T08:00:00+00:00"},     // month before day
        {"Mon, 14 Dec 2026 08:00:00+0800", "2026-12-14T00:00:00+00:00"}, // zone glued to time
        {"Mon, 14 Dec 2026 16:00:00 +08:00", "2026-12-14T08:00:00+00:00"},
        {"Mon, 14 Dec 2026 08.00.00 +0000", "2026-12-14T08:00:00+00:00"},
        {"Monday, 14-Dec-26 08:00:00 GMT", "2026-12-14T08:00:00+00:00"}, // RFC 850
        {"Fri, 1 Jan 2027 01:00:00 +0800", "2026-12-31T17:00:00+00:00"},   // across a year
        {"  Mon, 14 Dec 2026\r\n 08:00:00 +0000  ", "2026-12-14T08:00:00+00:00"}, // folded
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(parse_email_date(raw), expected) << raw;
}

TEST(ParseEmailDate, AbsentOrUnreadableGivesNow) {
    // Each row must give the current time, not an empty string or an exception. The last row is
    // built with an explicit length of 20 because its embedded NUL would otherwise end the literal
    // early.
    const std::string cases[] = {
        "",
        "   ",
        "garbage",
        "2026-12-14 08:00:00",                    // not an RFC 5322 date
        "Mon, 31 Feb 2026 08:00:00 +0000",        // no such day
        "Mon, 14 Foo 2026 08:00:00 +0000",        // no such month
        "Mon, 14 Dec 2026 25:00:00 +0000",        // no such hour
        "Mon, 14 Dec 2026 08:00:00 +9999",        // offset beyond a day
        "Mon, 14 Dec 2026",                       // no time
        "Mon, 14 Dec 99999999999 08:00:00 +0000", // absurd year
        std::string("Mon, 14 Dec \xFF\x00 08:00", 20),
    };
    // Only closeness to now is checked, since the exact fallback instant depends on when the call
    // runs.
    for (const std::string& raw : cases) EXPECT_TRUE(is_about_now(parse_email_date(raw))) << raw;
}

// ---------------------------------------------------------------------------
// HTML

TEST(HtmlToText, TagsAndLineBreaks) {
    // Paragraph ends and br tags become line breaks, and every other tag becomes a blank, with
    // runs of blanks collapsed. A "<" that does not start a tag stays as text. Four br tags in a
    // row give only two newlines, so at most one empty line survives.
    const std::pair<std::string, std::string> cases[] = {
        {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
        {"<P>Hello</P >World", "Hello\nWorld"},
        {"a<br>b<BR/>c<br />d<Br clear=\"all\">e", "a\nb\nc\nd\ne"},
        {"<div><span><b>bold</b></span>text</div>", "bold text"},
        {"<table><tr><td>MV OCEAN</td><td>57000</td></tr></table>", "MV OCEAN 57000"},
        {"<pre>x</pre>y", "x y"},       // </pre> is no </p>
        {"<brx>a", "a"},                // nor is <brx> a br
        {"a < b and c > d", "a < b and c > d"}, // no tag: text stays
        {"x <3 y", "x <3 y"},
        {"<!-- note -->text", "text"},
        {"<?xml version=\"1.0\"?>text", "text"},
        {"大连<br>天津", "大连\n天津"},
        {"a<br><br><br><br>b", "a\n\nb"},
        {"", ""},
    };
    for (const auto& [html, expected] : cases) EXPECT_EQ(html_to_text(html), expected) << html;
}

// A script or style element is removed up to the nearest end tag of the same name, matched without
// regard to case. An end tag of the other name does not close it, and "scripts" is not "script".
// An element with no end tag loses only its start tag, which becomes a blank.
TEST(HtmlToText, ScriptAndStyleRemoved) {
    const std::pair<std::string, std::string> cases[] = {
        {"<SCRIPT type='x'>var a = '<b>';\n</script>text", "text"},
        {"a <style>\np { color: red }\n</STYLE> b", "a b"},
        {"<Style media=all>x</sTyLe >kept", "kept"},
        // Shortest match: text between two scripts stays.
        {"<script>a</script>keep<script>b</script>", "keep"},
        {"<script>a</script> mid <style>s</style> end", "mid end"},
        // A style end tag does not close a script.
        {"<script>a</style>b</script>c", "c"},
        {"<scripts>x</scripts>", "x"},
        // Unclosed: nothing to remove, the tag is a blank.
        {"before<script>x", "before x"},
        {"<script>x</script><script>y", "y"},
    };
    for (const auto& [html, expected] : cases) EXPECT_EQ(html_to_text(html), expected) << html;
}

// Named, decimal and hex references are decoded, and some legacy names work without a semicolon
// ("&notit;" gives "¬it;"). Unknown names stay as written. Out-of-range numbers become U+FFFD, 128
// to 159 are read as Windows-1252, and controls are dropped. Decoding runs once, after tags are
// removed, so decoded "<" never forms a tag.
TEST(HtmlToText, CharacterReferences) {
    const std::pair<std::string, std::string> cases[] = {
        {"&lt;b&gt; &amp; &quot;q&quot; &#39;s&#39;", "<b> & \"q\" 's'"},
        {"&apos;x&apos;", "'x'"},
        {"a&nbsp;&nbsp;b", "a b"},
        {"&#20013;&#x6587;&#X6587;", "中文文"},
        {"&#65", "A"}, // no semicolon
        {"&eacute;&copy &hellip;&mdash;&euro;&yen;&times;", "é© …—€¥×"},
        {"&amp", "&"},
        {"&notit;", "¬it;"},        // longest legacy prefix
        {"&foo; AT&T &", "&foo; AT&T &"},
        {"&#;&#x;", "&#;&#x;"},
        {"&#0;|&#xD800;|&#1114112;|&#99999999999999999999;", FFFD + "|" + FFFD + "|" + FFFD + "|" + FFFD},
        {"&#150;&#128;", "–€"},     // Windows-1252 code points
        {"a&#1;b", "ab"},           // controls dropped
        {"&lt;script&gt;x&lt;/script&gt;", "<script>x</script>"}, // decoded after tags
        {"&amp;lt;", "&lt;"},       // decoded once
    };
    for (const auto& [html, expected] : cases) EXPECT_EQ(html_to_text(html), expected) << html;
}

TEST(HtmlToText, InvalidUtf8AndHostileInputFinish) {
    // The stray 0xFF byte becomes U+FFFD, and the b tags become a blank.
    EXPECT_EQ(html_to_text("a\xFF<b>b</b>"), "a" + FFFD + " b");

    // Each input is 2 MiB. A scan that restarted at every position would not finish in reasonable
    // time at this size.
    const std::size_t size = 2 * 1024 * 1024;
    std::string lone_brackets(size, '<');
    // Output the same size as the input means every lone "<" is kept as one text character.
    EXPECT_EQ(html_to_text(lone_brackets).size(), size);

    std::string opens;
    while (opens.size() < size) opens += "<script>x<style>";
    EXPECT_FALSE(html_to_text(opens).empty());

    std::string closed;
    while (closed.size() < size) closed += "<script>a</script><b>t</b>";
    // The only 'a' characters sit inside script elements, so finding none means every element was
    // removed.
    EXPECT_EQ(html_to_text(closed).find('a'), std::string::npos);

    std::string references;
    while (references.size() < size) references += "&amp&#x41;&notit;&";
    EXPECT_TRUE(is_valid_utf8(html_to_text(references)));
}

// ---------------------------------------------------------------------------
// Whole mails

TEST(DecodeMail, HeadersAndIdentity) {
    // Besides the decoded fields, this checks that the Date header is used rather than the
    // timestamp in Received, that the folded Subject is unfolded and joined across charsets, and
    // that message_id is trimmed.
    const std::string raw = crlf({
        "Received: from mx.example (mx.example [192.0.2.1])",
        "\tby mail.example; Mon, 14 Dec 2026 16:00:05 +0800",
        "Message-ID:   <abc.123@broker.example>  ",
        "From: =?gb2312?B?1tDOxA==?= <desk@broker.example>",
        "Subject: =?utf-8?B?5Lit?=",
        " =?gbk?B?tKzG2g==?= 5W",
        "Date: Mon, 14 Dec 2026 16:00:00 +0800",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "X-Raw: \xD6\xD0\xCE\xC4",
        "",
        "MV OCEAN open Qingdao",
    });
    const DecodedMail mail = decode_mail(raw);
    EXPECT_EQ(mail.message_id, "<abc.123@broker.example>");
    EXPECT_EQ(mail.from_addr, "中文 <desk@broker.example>");
    EXPECT_EQ(mail.subject, "中船期 5W");
    EXPECT_EQ(mail.email_date_utc, "2026-12-14T08:00:00+00:00");
    EXPECT_EQ(mail.body, "MV OCEAN open Qingdao");
    // raw_headers keep encoded words as written but turn raw 8-bit bytes into UTF-8 (X-Raw). Lines
    // are joined with LF and the final line break is dropped. The blanks after "Message-ID:"
    // shrink to one, while its trailing blanks stay.
    EXPECT_EQ(mail.raw_headers,
              "Received: from mx.example (mx.example [192.0.2.1])\n"
              "\tby mail.example; Mon, 14 Dec 2026 16:00:05 +0800\n"
              "Message-ID: <abc.123@broker.example>  \n"
              "From: =?gb2312?B?1tDOxA==?= <desk@broker.example>\n"
              "Subject: =?utf-8?B?5Lit?=\n"
              " =?gbk?B?tKzG2g==?= 5W\n"
              "Date: Mon, 14 Dec 2026 16:00:00 +0800\n"
              "MIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=utf-8\n"
              "X-Raw: 中文");
}

TEST(DecodeMail, MissingHeadersAndFirstOccurrence) {
    // When a header appears twice, the first Subject wins. Headers that are absent give empty
    // strings, except the date, which falls back to now.
    DecodedMail mail = decode_mail(crlf({"Subject: first", "subject: second", "", "body"}));
    EXPECT_EQ(mail.subject, "first");
    EXPECT_EQ(mail.message_id, "");
    EXPECT_EQ(mail.from_addr, "");
    EXPECT_TRUE(is_about_now(mail.email_date_utc));
    EXPECT_EQ(mail.raw_headers, "Subject: first\nsubject: second");

    // A Message-ID whose value sits entirely on the folded continuation line is still found.
    mail = decode_mail(crlf({"Message-ID:", " <folded@example>", "", "x"}));
    EXPECT_EQ(mail.message_id, "<folded@example>");

    mail = decode_mail(crlf({"Date: garbage", "", "x"}));
    EXPECT_TRUE(is_about_now(mail.email_date_utc));
}

TEST(DecodeMail, NoMessageAtAll) {
    DecodedMail mail = decode_mail("");
    EXPECT_EQ(mail.body, "");
    EXPECT_EQ(mail.raw_headers, "");
    EXPECT_TRUE(is_about_now(mail.email_date_utc));

    // Text with no blank line becomes the body. Line breaks become LF and the trailing one is
    // dropped.
    mail = decode_mail("just a line of text\r\nand another\r\n");
    EXPECT_EQ(mail.body, "just a line of text\nand another");
    EXPECT_TRUE(is_valid_utf8(decode_mail("\xFF\xFE\x00\x01").body));
    // A null pointer gives an empty body rather than a crash.
    EXPECT_EQ(extract_body(nullptr), "");
}

TEST(DecodeMail, SinglePartBodies) {
    // Each row is a complete mail and its expected body. The trailing CRLF that crlf adds is
    // always dropped, a lone CR counts as a line break, and invalid bytes are replaced without
    // losing the valid text around them.
    const std::pair<std::string, std::string> cases[] = {
        // CRLF and lone CR become LF.
        {crlf({"Content-Type: text/plain; charset=utf-8", "", "line1", "line2", "", "line4"}),
         "line1\nline2\n\nline4"},
        {crlf({"Content-Type: text/plain", "", "a\rb\r\rc"}), "a\nb\n\nc"},
        // base64 GBK and quoted-printable Big5.
        {crlf({"Content-Type: text/plain; charset=\"GBK\"", "Content-Transfer-Encoding: base64", "",
               "yaK79bSsIDXN8rbWILTzwawNCsrc1NjG2iAxMtTCDQo="}),
         "散货船 5万吨 大连\n受载期 12月"},
        {crlf({"Content-Type: text/plain; charset=gb2312", "Content-Transfer-Encoding: base64", "",
               "1Mu824a0"}),
         "运价喆"},
        {crlf({"Content-Type: text/plain; charset=big5", "Content-Transfer-Encoding: quoted-printable", "",
               "=B3f=BDL=\r\n =A4=A4=A4=E5=0D=0Anext"}),
         "貨盤 中文\nnext"},
        // No charset: UTF-8.
        {crlf({"Content-Type: text/plain", "", "中文"}), "中文"},
        {crlf({"", "no headers at all, body only"}), "no headers at all, body only"},
        // Mislabelled or unknown charsets.
        {crlf({"Content-Type: text/plain; charset=us-ascii", "", "中文"}), "中文"},
        {crlf({"Content-Type: text/plain; charset=x-no-such", "", "中文\xFF"}), "中文" + FFFD},
        {crlf({"Content-Type: text/plain; charset=\"utf-8\"", "", "ok\xC3\x28 \xE4\xB8"}), "ok" + FFFD + "( " + FFFD + FFFD},
        // HTML single part goes through html_to_text.
        {crlf({"Content-Type: text/html; charset=utf-8", "", "<html><body><p>Hi</p>&amp;bye</body></html>"}),
         "Hi\n&bye"},
        // NUL bytes are dropped.
        {crlf({"Content-Type: text/plain", "", std::string("a\0b", 3)}), "ab"},
    };
    for (const auto& [raw, expected] : cases) {
        const DecodedMail mail = decode_mail(raw);
        EXPECT_EQ(mail.body, expected) << raw;
        EXPECT_TRUE(is_valid_utf8(mail.body)) << raw;
    }
}

TEST(DecodeMail, MultipartChoosesTextParts) {
    const std::string both = crlf({
        "Content-Type: multipart/alternative; boundary=\"alt\"",
        "",
        "preamble",
        "--alt",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "plain body",
        "--alt",
        "Content-Type: text/html; charset=utf-8",
        "",
        "<p>html body</p>",
        "--alt--",
    });
    // Of two alternatives, the plain text part is taken and the HTML one is ignored, as is the
    // preamble before the first boundary.
    EXPECT_EQ(decode_mail(both).body, "plain body");

    const std::string html_only = crlf({
        "Content-Type: multipart/mixed; boundary=b",
        "",
        "--b",
        "Content-Type: text/html; charset=gbk",
        "Content-Transfer-Encoding: base64",
        "",
        "PHA+tKzG2jwvcD4NCjxwPjVXPC9wPg==", // <p>船期</p>\r\n<p>5W</p>
        "--b",
        "Content-Type: text/html",
        "",
        "second<br>part",
        "--b",
        "Content-Type: image/png",
        "Content-Transfer-Encoding: base64",
        "",
        "iVBORw0KGgo=",
        "--b--",
    });
    // With no plain part, each HTML part goes through html_to_text and the parts are joined by a
    // newline. The image part contributes nothing.
    EXPECT_EQ(decode_mail(html_only).body, "船期\n\n5W\nsecond\npart"); // the CRLF between the <p> is a line too

    const std::string with_attachments = crlf({
        "Content-Type: multipart/mixed; boundary=m",
        "",
        "--m",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "first",
        "--m",
        "Content-Type: text/plain; name=\"list.txt\"",
        "Content-Disposition: ATTACHMENT; filename=\"list.txt\"",
        "",
        "attached text",
        "--m",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Disposition: inline",
        "",
        "second\r\r\nline",
        "--m",
        "Content-Type: application/pdf",
        "",
        "%PDF",
        "--m--",
    });
    // A part whose Content-Disposition is attachment, matched without regard to case, is skipped
    // even though it is text/plain, and so is the PDF. In the inline part, "\r\r\n" is a lone CR
    // followed by CRLF, which gives two newlines.
    EXPECT_EQ(decode_mail(with_attachments).body, "first\nsecond\n\nline");
}

TEST(DecodeMail, NestedAndForwardedParts) {
    const std::string nested = crlf({
        "Content-Type: multipart/mixed; boundary=outer",
        "",
        "--outer",
        "Content-Type: multipart/alternative; boundary=inner",
        "",
        "--inner",
        "Content-Type: text/plain",
        "",
        "inner plain",
        "--inner",
        "Content-Type: text/html",
        "",
        "<b>inner html</b>",
        "--inner--",
        "--outer",
        "Content-Type: message/rfc822",
        "",
        "Subject: forwarded",
        "Content-Type: text/plain; charset=gbk",
        "",
        "\xB4\xAC\xC6\xDA",
        "--outer--",
    });
    // The alternative inside the mixed part yields its plain text only. The forwarded
    // message/rfc822 part adds its own body, decoded by its own GBK header, while its Subject does
    // not reach the body.
    EXPECT_EQ(decode_mail(nested).body, "inner plain\n船期");
}

TEST(DecodeMail, BrokenMultiparts) {
    // No boundary parameter: the text sits in the prologue.
    const std::string no_boundary = crlf({"Content-Type: multipart/mixed", "", "just the text", "second line"});
    // Without a boundary there are no parts, so the whole body after the headers is the text.
    EXPECT_EQ(decode_mail(no_boundary).body, "just the text\nsecond line");

    // The declared boundary never appears.
    const std::string wrong_boundary = crlf({"Content-Type: multipart/mixed; boundary=zz", "", "--yy", "text"});
    // When the declared boundary never appears, the whole body, "--yy" line included, is kept as
    // text.
    EXPECT_EQ(decode_mail(wrong_boundary).body, "--yy\ntext");

    // Cut off inside a part: what arrived is kept.
    const std::string truncated = crlf({
        "Content-Type: multipart/mixed; boundary=t",
        "",
        "--t",
        "Content-Type: text/plain",
        "",
        "complete",
        "--t",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: base64",
        "",
        "5Lit5paH5Lit", // then the mail ends without closing boundary
    });
    // The unclosed last part is still decoded and joined to the first.
    EXPECT_EQ(decode_mail(truncated).body, "complete\n中文中");

    const std::string truncated_mid_word = std::string("Content-Type: multipart/mixed; boundary=t\r\n\r\n--t\r\n"
                                                       "Content-Type: text/plain; charset=utf-8\r\n"
                                                       "Content-Transfer-Encoding: base64\r\n\r\n5Lit5p");
    // The incomplete base64 group at the end carries no whole byte.
    EXPECT_EQ(decode_mail(truncated_mid_word).body, "中");

    const std::string cut_in_headers = "Content-Type: multipart/mixed; boundary=t\r\n\r\n--t\r\nContent-Ty";
    EXPECT_TRUE(is_valid_utf8(decode_mail(cut_in_headers).body));

    // The array holds NUL bytes inside both a header and the body.
    static constexpr char NUL_MAIL[] = "Subject: a\0b\r\nContent-Type: multipart/mixed; boundary=n\r\n\r\n"
                                       "--n\r\nContent-Type: text/plain\r\n\r\nx\0y\r\n--n--\r\n";
    // The length is taken from sizeof minus the terminating NUL, because building the string from
    // the pointer alone would stop at the first NUL.
    const std::string nul_bytes(NUL_MAIL, sizeof NUL_MAIL - 1);
    const DecodedMail with_nul = decode_mail(nul_bytes);
    EXPECT_EQ(with_nul.body, "xy");
    EXPECT_EQ(with_nul.raw_headers.find('\0'), std::string::npos);
    EXPECT_EQ(with_nul.subject.find('\0'), std::string::npos);

    const std::string invalid_utf8 = crlf({
        "Content-Type: multipart/mixed; boundary=u",
        "",
        "--u",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: 8bit",
        "",
        "good \xE4\xB8\xAD bad \xFF\xFE end",
        "--u--",
    });
    // Each of the two invalid bytes gets its own U+FFFD, and the valid character before them
    // survives.
    EXPECT_EQ(decode_mail(invalid_utf8).body, "good 中 bad " + FFFD + FFFD + " end");

    // A charset label that is wrong for the bytes never breaks the text.
    const std::string wrong_label = crlf({"Content-Type: text/plain; charset=big5", "", "\xD6\xD0\xCE\xC4\xFF"});
    EXPECT_TRUE(is_valid_utf8(decode_mail(wrong_label).body));
}

// A multipart nested `depth` levels deep with a text part at the top and one
// at the bottom.
std::string nested_mail(int depth) {
    // For depth 2 this builds b0 with a "shallow text" part, then a b0 part that opens multipart
    // b1, then a b1 part holding "deep text", then "--b1--" and "--b0--". Every level i opens
    // boundary bi inside a part of b(i-1).
    std::string mail = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n"
                       "--b0\r\nContent-Type: text/plain\r\n\r\nshallow text\r\n";
    for (int i = 1; i < depth; ++i)
        mail += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
                std::to_string(i) + "\"\r\n\r\n";
    mail += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n";
    for (int i = depth - 1; i >= 0; --i) mail += "--b" + std::to_string(i) + "--\r\n";
    return mail;
}

TEST(DecodeMail, DeepNestingIsCut) {
    // Ten levels are decoded completely. At 60 levels the deepest part is dropped and the shallow
    // text is still returned, and at 3000 levels the call must still return the same way.
    EXPECT_EQ(decode_mail(nested_mail(10)).body, "shallow text\ndeep text");
    EXPECT_EQ(decode_mail(nested_mail(60)).body, "shallow text");
    EXPECT_EQ(decode_mail(nested_mail(3000)).body, "shallow text");
}

TEST(DecodeMail, TenMegabyteBodiesFinish) {
    // About 10 MiB of GBK lines, each of which should decode to "船期 line" plus LF.
    std::string plain = "Content-Type: text/plain; charset=gbk\r\n\r\n";
    while (plain.size() < 10 * 1024 * 1024) plain += "\xB4\xAC\xC6\xDA line\r\n";
    const DecodedMail mail = decode_mail(plain);
    // The two Chinese characters take three bytes each in UTF-8, so the first 12 bytes are exactly
    // one decoded line.
    EXPECT_EQ(mail.body.substr(0, 12), "船期 line\n");
    EXPECT_EQ(mail.body.find('\r'), std::string::npos);

    std::string html = "Content-Type: text/html; charset=utf-8\r\n\r\n";
    while (html.size() < 10 * 1024 * 1024) html += "<tr><td>MV</td><td>&amp;</td></tr><";
    // Each repetition ends with "<", which meets the next "<tr>" to form "<<tr>". Only the second
    // "<" opens a tag, so the lone "<" appears between the rows.
    EXPECT_EQ(decode_mail(html).body.substr(0, 9), "MV & < MV"); // "<<tr>": the first "<" is text
}

TEST(DecodeMail, MutatedMailsStayValid) {
    // Seeded mutations (cuts, flipped bytes, inserted MIME syntax) of a rich
    // mail; every field must stay valid UTF-8 without NUL characters.
    const std::string seed = crlf({
        "Subject: =?gbk?B?tKzG2g==?= =?utf-8?Q?=E4=B8=AD?= \xD6\xD0",
        "From: =?big5?B?pKSk5Q==?= <a@b.example>",
        "Date: Mon, 14 Dec 2026 16:00:00 +0800",
        "Content-Type: multipart/mixed; boundary=\"s\"",
        "",
        "--s",
        "Content-Type: multipart/alternative; boundary=\"a\"",
        "",
        "--a",
        "Content-Type: text/html; charset=gb2312",
        "Content-Transfer-Encoding: quoted-printable",
        "",
        "<p>=B4=AC</p><script>x</script>&amp;&#x4E2D;<br/>",
        "--a--",
        "--s",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: base64",
        "",
        "5Lit5paH",
        "--s",
        "Content-Type: message/rfc822",
        "",
        "Subject: inner",
        "",
        "inner body",
        "--s--",
    });
    const std::string_view inserts[] = {"--s\r\n", "--a--", "=?", "?=", "<script>", "&#", "\r\n\r\n",
                                        std::string_view("\0", 1), "\xFF", "Content-Type: multipart/mixed; boundary=s\r\n"};
    // A fixed seed makes every run produce the same 400 mails, so a failing round number can be
    // replayed.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state](std::uint64_t bound) {
        // This is a linear congruential step. Only the upper bits are used for the result, taken
        // modulo bound.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    for (int round = 0; round < 400; ++round) {
        std::string mail = seed;
        // Each round applies between one and four edits, in turn, to a fresh copy of the seed
        // mail.
        for (int edit = 0, edits = 1 + static_cast<int>(next(4)); edit < edits; ++edit) {
            // The position ranges up to and including mail.size(), so cuts and inserts can happen
            // at the very end.
            const std::size_t at = next(mail.size() + 1);
            switch (next(3)) {
            case 0: mail.resize(at); break;
            // Overwriting needs a real byte, so this is skipped when at equals the size.
            case 1: if (at < mail.size()) mail[at] = static_cast<char>(next(256)); break;
            default: mail.insert(at, inserts[next(std::size(inserts))]); break;
            }
        }
        const DecodedMail decoded = decode_mail(mail);
        // All six fields must hold the rule, not just the body.
        for (const std::string* field : {&decoded.message_id, &decoded.subject, &decoded.from_addr,
                                         &decoded.email_date_utc, &decoded.body, &decoded.raw_headers}) {
            EXPECT_TRUE(is_valid_utf8(*field)) << round;
            EXPECT_EQ(field->find('\0'), std::string::npos) << round;
        }
        // Even a mutated Date header must leave a readable timestamp, because of the fallback to
        // now.
        EXPECT_TRUE(parse_utc_iso(decoded.email_date_utc).has_value()) << round;
    }
}

TEST(DecodeMail, ConcurrentCallsAgree) {
    // The synchronisation and preview requests decode on their own threads.
    const std::string raw = crlf({
        "Subject: =?gbk?B?tKzG2g==?=",
        "Content-Type: multipart/alternative; boundary=c",
        "",
        "--c",
        "Content-Type: text/html; charset=big5",
        "",
        "<p>\xB3\x66\xBD\x4C</p>",
        "--c--",
    });
    // The single-threaded result is the reference, and its values are pinned first so that
    // agreeing threads cannot all share one wrong answer.
    const DecodedMail expected = decode_mail(raw);
    EXPECT_EQ(expected.subject, "船期");
    EXPECT_EQ(expected.body, "貨盤");
    std::vector<std::thread> threads;
    // Each thread writes only its own counter, so counting needs no lock and the totals are read
    // only after every join.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const DecodedMail mail = decode_mail(raw);
                if (mail.subject != expected.subject || mail.body != expected.body) ++mismatches[t];
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int count : mismatches) EXPECT_EQ(count, 0);
}

} // namespace
} // namespace velmaro
