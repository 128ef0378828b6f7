/*
 * Tests the mail preview: HTML sanitising, choosing and rendering the body, listing and
 * downloading attachments, and the full preview page of an archived mail. Raw mail is parsed with
 * parse_mime_message, then html_body_from_message and message_attachments read the parsed tree.
 * The page tests store a mail row and archive its raw bytes through archive_mail_bytes; the
 * returned preview token then addresses both mail_preview_page and archived_attachment_bytes.
 * Attachment indexes are positions in the depth-first list, so page links and downloads name the
 * same parts. Malformed input must never throw, and a deleted archive is rebuilt from the stored
 * row when re-downloading fails.
 */
#include "core/db.h"
#include "core/errors.h"
#include "core/paths.h"
#include "mail/archive.h"
#include "mail/mail_decode.h"
#include "mail/preview.h"
#include "mail_archive_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace velmaro {
namespace {

using testing::MailArchiveTest;
using testing::read_file;
using testing::write_file;

// Counts overlapping occurrences too, since each search resumes one character after the last
// match; e.g. "aa" in "aaa" counts 2.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Base64 in lines of 76 characters, as mailers write it.
std::string base64_lines(const std::string& bytes) {
    // Each group of up to three bytes is packed into 24 bits, zero-padded, and emits n+1 alphabet
    // characters then '=' for the rest; e.g. 100 bytes are 33 full groups plus one byte that ends
    // in two characters and "==". Every line, the last included, ends with CRLF, so the encoded
    // part is followed by a line break before the next boundary.
    static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            flat += k <= n ? ALPHABET[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
    std::string out;
    for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
    return out;
}

// Bytes follow (i*7+3) mod 256; since 7 and 256 share no factor, any 256 consecutive bytes are all
// distinct, so a decoding slip in a download changes the compared content.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    return bytes;
}

// A chartering circular with a text and an HTML body and every kind of
// attachment naming: RFC 2047 in UTF-8 and GB2312, RFC 2231 continuations,
// no name at all, a named inline image, and a nameless inline image (which
// is no attachment).
std::string mail_with_attachments() {
    // The decoded sizes 100, 1536, 2560, 10 and 5 are the sizes expected in the attachment list;
    // the last two parts carry no transfer encoding, so their sizes are the text lengths of "doc"
    // (3) and "%PDF-1.4" (8), the CRLF before each boundary not counting.
    return "From: Broker <broker@example.com>\r\n"
           "Subject: Cargo list\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
           "\r\n"
           "--outer\r\n"
           "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
           "\r\n"
           "--inner\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "\r\n"
           "plain version\r\n"
           "--inner\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "\r\n"
           "<p onclick=\"steal()\">Hello <b>船东</b></p><script>alert(1)</script>\r\n"
           "--inner--\r\n"
           "--outer\r\n"
           "Content-Type: application/pdf; name=\"=?UTF-8?B?5oql5Lu3LnBkZg==?=\"\r\n"
           "Content-Disposition: attachment; filename=\"=?UTF-8?B?5oql5Lu3LnBkZg==?=\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n" +
           base64_lines(pattern_bytes(100)) +
           "--outer\r\n"
           "Content-Type: application/vnd.ms-excel\r\n"
           "Content-Disposition: attachment; filename*0*=UTF-8''%E8%88%B9; filename*1*=%E6%9C%9F.xls\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n" +
           base64_lines(pattern_bytes(1536)) +
           "--outer\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n" +
           base64_lines(pattern_bytes(2560)) +
           "--outer\r\n"
           "Content-Type: image/png; name=\"logo.png\"\r\n"
           "Content-Disposition: inline; filename=\"logo.png\"\r\n"
           "Content-ID: <logo@x>\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n" +
           base64_lines(pattern_bytes(10)) +
           "--outer\r\n"
           "Content-Type: image/gif\r\n"
           "Content-Disposition: inline\r\n"
           "Content-ID: <spacer@x>\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n" +
           base64_lines(pattern_bytes(5)) +
           "--outer\r\n"
           "Content-Type: application/msword; name=\"=?GB2312?B?us/NrC5kb2M=?=\"\r\n"
           "\r\n"
           "doc\r\n"
           "--outer\r\n"
           "Content-Disposition: attachment; filename=\"terms.pdf\"\r\n"
           "\r\n"
           "%PDF-1.4\r\n"
           "--outer--\r\n";
}

TEST(PreviewSanitizerTest, RemovesScriptsHandlersAndJavascriptScheme) {
    // Each case pairs an input with the exact expected output, and its name is printed on failure.
    // A removal leaves the blanks around it as they were, e.g. the handler in "<div
    // onmouseover='go()' class=a>" leaves two blanks behind.
    struct Case {
        const char* name;
        std::string html;
        std::string expected;
    } cases[] = {
        {"unquoted handler", "<img src=x onerror=alert(1)>", "<img src=x >"},
        {"double-quoted handler", "<a href=\"#\" onclick=\"steal(document.cookie)\">x</a>", "<a href=\"#\" >x</a>"},
        {"single-quoted handler", "<div onmouseover='go()' class=a>t</div>", "<div  class=a>t</div>"},
        {"handler with blanks around =", "<body onload = \"x()\">", "<body >"},
        {"upper-case tag and handler", "<IMG SRC=x ONERROR=alert(1)>", "<IMG SRC=x >"},
        {"handler after a slash", "<img/onerror=alert(1) src=x>", "<img/ src=x>"},
        {"handler glued to a quoted value", "<img src=\"x\"onerror=\"a()\">", "<img src=\"x\">"},
        {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", "<a href=\"alert(1)\">x</a>"},
        {"javascript in any case", "<a href='JaVaScRiPt:go()'>x</a>", "<a href='go()'>x</a>"},
        {"script across lines", "a<script type=\"text/javascript\">\nvar x = 1;\nalert(x);\n</script>b", "ab"},
        {"upper-case script", "<SCRIPT>alert(1)</SCRIPT >after", "after"},
        {"style across lines", "<style>\np { color: red }\n</style><p>x</p>", "<p>x</p>"},
        {"shortest match", "<script>a</script>keep<style>b</style>too<script>c</script>", "keeptoo"},
        {"svg script", "<svg><script>alert(1)</script></svg>", "<svg></svg>"},
        // One pass each: what a removal joins together is left to the page's
        // policy (the browser test shows such a script does not run).
        {"pieces joined by a removal", "<scr<script>x</script>ipt>alert(1)</script>",
         "<script>alert(1)</script>"},
        {"scheme joined by a removal", "<a href=\"javajavascript:script:go()\">x</a>",
         "<a href=\"javascript:go()\">x</a>"},
        {"unclosed script is no element", "<p>a</p><script>x", "<p>a</p><script>x"},
        {"words are not attributes", "<p>Laycan on 5 Dec, onward</p>", "<p>Laycan on 5 Dec, onward</p>"},
        {"harmless markup kept", "<table><tr><td style=\"color:red\">船名</td></tr></table>",
         "<table><tr><td style=\"color:red\">船名</td></tr></table>"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_mail_html(c.html), c.expected) << c.name;
}

// In the multipart/alternative the HTML part is preferred over the plain one and is sanitised: the
// onclick handler and the script element go, while the markup and the UTF-8 text stay.
TEST(PreviewBodyTest, HtmlPartsAreSanitisedAndPreferred) {
    MimeMessagePtr message = parse_mime_message(mail_with_attachments());
    const PreviewBody body = html_body_from_message(message.get());
    EXPECT_TRUE(body.from_html);
    EXPECT_NE(body.html.find("Hello <b>船东</b>"), std::string::npos) << body.html;
    EXPECT_EQ(body.html.find("script"), std::string::npos) << body.html;
    EXPECT_EQ(body.html.find("onclick"), std::string::npos) << body.html;
    EXPECT_EQ(body.html.find("plain version"), std::string::npos) << body.html;
}

// Plain text is HTML-escaped, both quote kinds included, and wrapped in pre; the gb2312 bytes come
// out as UTF-8 text and each CRLF becomes a single newline.
TEST(PreviewBodyTest, PlainMailIsEscapedInsidePre) {
    MimeMessagePtr message = parse_mime_message("Subject: x\r\nContent-Type: text/plain; charset=gb2312\r\n\r\n"
                                                "Price < 5 & \"firm\" 'subs'\r\n\xB4\xAC\r\n");
    const PreviewBody body = html_body_from_message(message.get());
    EXPECT_FALSE(body.from_html);
    EXPECT_EQ(body.html, "<pre>Price &lt; 5 &amp; &quot;firm&quot; &#x27;subs&#x27;\n船\n</pre>");
}

// A text part with an attachment disposition, matched whatever its letter case, is not body. The
// remaining plain parts are joined with a newline, and since the CRLF before a boundary belongs to
// the boundary, the result is "the body\nsecond".
TEST(PreviewBodyTest, AttachedTextIsNoBody) {
    MimeMessagePtr message = parse_mime_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nthe body\r\n"
        "--b\r\nContent-Type: text/html\r\nContent-Disposition: ATTACHMENT; filename=a.html\r\n\r\n<p>no</p>\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
        "--b--\r\n");
    const PreviewBody body = html_body_from_message(message.get());
    EXPECT_FALSE(body.from_html);
    EXPECT_EQ(body.html, "<pre>the body\nsecond</pre>");
}

// Indexes follow a depth-first walk; the nameless inline GIF is not listed and takes no index, so
// the Word file is index 4. A nameless attachment is called "attachment-" plus its index plus one,
// and a part with no Content-Type is listed as application/octet-stream even when its name ends in
// .pdf.
TEST(PreviewAttachmentsTest, ListInDepthFirstOrder) {
    MimeMessagePtr message = parse_mime_message(mail_with_attachments());
    const Json attachments = message_attachments(message.get());
    const Json expected = Json::parse(R"([
        {"index": 0, "filename": "报价.pdf", "content_type": "application/pdf", "size": 100},
        {"index": 1, "filename": "船期.xls", "content_type": "application/vnd.ms-excel", "size": 1536},
        {"index": 2, "filename": "attachment-3", "content_type": "application/octet-stream", "size": 2560},
        {"index": 3, "filename": "logo.png", "content_type": "image/png", "size": 10},
        {"index": 4, "filename": "合同.doc", "content_type": "application/msword", "size": 3},
        {"index": 5, "filename": "terms.pdf", "content_type": "application/octet-stream", "size": 8}
    ])");
    EXPECT_EQ(attachments, expected) << attachments.dump(1);
}

// A message that is a single non-multipart part lists no attachments, even with an attachment
// disposition, and a null message gives an empty array.
TEST(PreviewAttachmentsTest, SinglePartMailHasNone) {
    MimeMessagePtr message = parse_mime_message("Content-Type: application/pdf\r\n"
                                                "Content-Disposition: attachment; filename=a.pdf\r\n\r\n%PDF\r\n");
    EXPECT_EQ(message_attachments(message.get()), Json::array());
    EXPECT_EQ(message_attachments(nullptr), Json::array());
}

// An attached message/rfc822 is one download; the PDF inside it gets no entry of its own.
TEST(PreviewAttachmentsTest, AttachedMailIsOneDownload) {
    MimeMessagePtr message = parse_mime_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fwd.eml\r\n\r\n"
        "Subject: inner\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
        "--c\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
        "--c\r\nContent-Type: application/pdf; name=inner.pdf\r\n\r\nPDF\r\n--c--\r\n"
        "--b--\r\n");
    const Json attachments = message_attachments(message.get());
    ASSERT_EQ(attachments.size(), 1u) << attachments.dump();
    EXPECT_EQ(attachments[0]["filename"], "fwd.eml");
    EXPECT_EQ(attachments[0]["content_type"], "message/rfc822");
    EXPECT_GT(attachments[0]["size"].get<int>(), 0);
    // The text of an attached mail is read as the synchronisation reads it
    // (the stored body has it too), so the page shows what was parsed.
    EXPECT_EQ(html_body_from_message(message.get()).html, "<pre>see attached\ninner text</pre>");
    EXPECT_EQ(extract_body(message.get()), "see attached\ninner text");
}

TEST(PreviewAttachmentsTest, SizeInKilobytesRoundsHalfToEven) {
    EXPECT_EQ(attachment_size_kb(0), 1u);
    EXPECT_EQ(attachment_size_kb(100), 1u);
    EXPECT_EQ(attachment_size_kb(1024), 1u);
    EXPECT_EQ(attachment_size_kb(1535), 1u);
    EXPECT_EQ(attachment_size_kb(1536), 2u);
    EXPECT_EQ(attachment_size_kb(2560), 2u);
    EXPECT_EQ(attachment_size_kb(2561), 3u);
    EXPECT_EQ(attachment_size_kb(3584), 4u);
}

// The name is percent-encoded as UTF-8 in the filename* form; the slash passes through while
// space, quote, semicolon, CR and LF are encoded, so a name cannot end the header or add a
// parameter. html_escape writes the single quote as &#x27;.
TEST(PreviewAttachmentsTest, ContentDispositionIsRfc5987) {
    EXPECT_EQ(attachment_content_disposition("报价 a/b.pdf"),
              "attachment; filename*=UTF-8''%E6%8A%A5%E4%BB%B7%20a/b.pdf");
    EXPECT_EQ(attachment_content_disposition("x\"y;\r\n.txt"), "attachment; filename*=UTF-8''x%22y%3B%0D%0A.txt");
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
}

// Each input must parse and render without throwing, including empty mail, unknown charsets, bad
// base64 or quoted-printable, long runs of '<' and quotes, and deep nesting. A null message
// renders as an empty pre, and a multipart without a boundary parameter shows its text as the
// plain body.
TEST(PreviewMalformedTest, NeverFails) {
    std::string deep;
    // Each level opens a multipart with its own boundary and begins its first part, which is the
    // next level, so the HTML part sits 300 levels down with no boundary ever closed.
    for (int i = 0; i < 300; ++i) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                                         std::to_string(i) + "\r\n";
    deep += "Content-Type: text/html\r\n\r\n<p>deep</p>\r\n";
    const std::string inputs[] = {
        "",
        "no headers at all",
        "Content-Type: multipart/mixed\r\n\r\nprologue without boundary\r\n",
        "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: text/html\r\n\r\n<p>never closed",
        "Content-Type: text/html; charset=no-such-charset\r\n\r\n<p>\xFF\xFE\x80 bad bytes</p>",
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!not base64***\r\n",
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf; name=\"=?x?Q?\xFF?=\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n=ZZ=\r\n--b--",
        "Content-Type: text/html\r\n\r\n" + std::string(20000, '<') + "<script" + std::string(2000, ' ') +
            std::string(5000, '"') + " on=\"",
        deep,
    };
    for (const std::string& raw : inputs) {
        MimeMessagePtr message = parse_mime_message(raw);
        EXPECT_NO_THROW({
            html_body_from_message(message.get());
            message_attachments(message.get());
        }) << raw.substr(0, 80);
    }
    EXPECT_EQ(html_body_from_message(nullptr).html, "<pre></pre>");
    MimeMessagePtr boundaryless = parse_mime_message(inputs[2]);
    EXPECT_EQ(html_body_from_message(boundaryless.get()).html, "<pre>prologue without boundary\n</pre>");
}

// The page and the download read the archive of a stored mail.
class PreviewPageTest : public MailArchiveTest {
  protected:
    // Inserts the mail row, passing extra_sql to insert_mail so tests can overwrite stored fields
    // such as subject and sender, then archives the raw bytes in one unit of work and returns the
    // preview token.
    std::string store(const std::string& message_id, const std::string& raw, const std::string& extra_sql = "") {
        insert_mail(message_id, extra_sql);
        return with_unit_of_work([&](Db& db) { return archive_mail_bytes(db, message_id, raw); }).preview_token;
    }
};

// Subject, sender and time on the page come from the stored row, not from the archived headers:
// the raw mail says "Cargo list" while the page shows "Open tonnage".
TEST_F(PreviewPageTest, PageStructure) {
    const std::string token = store("<page@x>", mail_with_attachments());
    const std::string page = mail_preview_page(token);
    for (const char* piece : {
             "<!DOCTYPE html>",
             "<html lang=\"zh-CN\">",
             "<meta charset=\"utf-8\">",
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
             "<title>Open tonnage</title>",
             "<header>Velmaro · 原邮件预览</header>",
             "<main>",
             "<article class=\"card\">",
             "<div class=\"meta\">",
             "<h1>Open tonnage</h1>",
             "<div class=\"muted\">发件人：Broker &lt;broker@example.com&gt;</div>",
             "<div class=\"muted\">时间：2026-12-14T08:00:00+00:00</div>",
             "<div class=\"actions\">",
             "class=\"button primary\"",
             ">在网页邮箱中回复</a>",
             "class=\"button ghost\"",
             ">在网页邮箱中打开/搜索</a>",
             "<h2>网页邮箱搜索策略</h2>",
             "<h2>附件</h2>",
             "<div class=\"mail-body\"><p >Hello <b>船东</b></p>",
             // The style sheet carries the page's look.
             "background:#f5f8fa",
             "color:#18212b",
             "\"Segoe UI\",\"Microsoft YaHei\",Arial,sans-serif",
             "max-width:1040px",
             "box-shadow:0 14px 30px rgba(24,33,43,.08)",
             "color:#173400;background:#64c800;border:1px solid #58b700",
             "white-space:pre-wrap",
         })
        EXPECT_NE(page.find(piece), std::string::npos) << piece;
    // Two web-mail action links plus one link per listed attachment, six here, open in a new tab.
    EXPECT_EQ(count_of(page, "target=\"_blank\" rel=\"noopener noreferrer\""), 2u + 6u);
    // The search-strategy list holds one to four entries; only the sender-plus-subject entry is
    // fixed here.
    const std::size_t searches = count_of(page, "<li><strong>");
    EXPECT_GE(searches, 1u);
    EXPECT_LE(searches, 4u);
    EXPECT_NE(page.find("<strong>发件人 + 主题</strong>：<code>broker@example.com Open tonnage</code>"),
              std::string::npos);
    for (const std::string& link : {
             "href=\"/mail/attachment/" + token + "/0\" target=\"_blank\" rel=\"noopener noreferrer\">报价.pdf (1 KB)</a>",
             "href=\"/mail/attachment/" + token + "/1\" target=\"_blank\" rel=\"noopener noreferrer\">船期.xls (2 KB)</a>",
             "href=\"/mail/attachment/" + token + "/2\" target=\"_blank\" rel=\"noopener noreferrer\">attachment-3 (2 KB)</a>",
             "href=\"/mail/attachment/" + token + "/3\" target=\"_blank\" rel=\"noopener noreferrer\">logo.png (1 KB)</a>",
         })
        EXPECT_NE(page.find(link), std::string::npos) << link;
    // Neither the sanitised body nor the page around it contains a script element.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The body comes last.
    EXPECT_LT(page.find("<h2>附件</h2>"), page.find("<div class=\"mail-body\">"));
}

// Empty subject and sender fall back to fixed texts, the title falls back to the page name, and a
// mail without attachments has no attachment heading at all.
TEST_F(PreviewPageTest, FallbackTextsAndEscaping) {
    const std::string plain = "Subject: x\r\n\r\nbody\r\n";
    const std::string untitled = store("<untitled@x>", plain,
                                       "UPDATE mail_message SET subject = '', from_addr = '' "
                                       "WHERE message_id = '<untitled@x>'");
    std::string page = mail_preview_page(untitled);
    EXPECT_NE(page.find("<title>原邮件预览</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>无主题</h1>"), std::string::npos);
    EXPECT_NE(page.find("发件人：未记录</div>"), std::string::npos);
    EXPECT_EQ(page.find("<h2>附件</h2>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"mail-body\"><pre>body\n</pre></div>"), std::string::npos);

    // Subject and sender from the row are HTML-escaped in the title, the heading and the sender
    // line, so markup stored there shows as text.
    const std::string hostile = store("<hostile@x>", plain,
                                      "UPDATE mail_message SET subject = '<script>alert(\"s\")</script> & co', "
                                      "from_addr = '\"Evil\" <e@x>' WHERE message_id = '<hostile@x>'");
    page = mail_preview_page(hostile);
    const std::string escaped = "&lt;script&gt;alert(&quot;s&quot;)&lt;/script&gt; &amp; co";
    EXPECT_NE(page.find("<title>" + escaped + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + escaped + "</h1>"), std::string::npos);
    EXPECT_NE(page.find("发件人：&quot;Evil&quot; &lt;e@x&gt;</div>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

// A well-formed but unknown token raises NotFoundError with a fixed message.
TEST_F(PreviewPageTest, UnknownTokenIsNotFound) {
    try {
        mail_preview_page("0123456789abcdef0123456789abcdef");
        FAIL() << "no error";
    } catch (const NotFoundError& e) {
        EXPECT_STREQ(e.what(), "mail preview not found");
    }
}

// An unknown charset, invalid bytes and a tag that never closes still render, and the handler
// inside that unclosed tag is still removed.
TEST_F(PreviewPageTest, MalformedArchiveStillPreviews) {
    const std::string token =
        store("<broken@x>", "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/html; "
                            "charset=x-none\r\n\r\n<p>\xFF\xFE broken <img src=x onerror=alert(1)");
    std::string page;
    ASSERT_NO_THROW(page = mail_preview_page(token));
    EXPECT_NE(page.find("broken <img src=x "), std::string::npos);
    EXPECT_EQ(page.find("onerror"), std::string::npos);
}

// Downloads decode the base64 back to the original bytes, and the nameless part gets the same
// generated name as in the list.
TEST_F(PreviewPageTest, DownloadsAttachmentsByIndex) {
    const std::string token = store("<files@x>", mail_with_attachments());
    AttachmentDownload pdf = archived_attachment_bytes(token, 0);
    EXPECT_EQ(pdf.filename, "报价.pdf");
    EXPECT_EQ(pdf.content_type, "application/pdf");
    EXPECT_EQ(pdf.bytes, pattern_bytes(100));
    AttachmentDownload nameless = archived_attachment_bytes(token, 2);
    EXPECT_EQ(nameless.filename, "attachment-3");
    EXPECT_EQ(nameless.bytes, pattern_bytes(2560));
    // No declared type: the extension decides.
    AttachmentDownload terms = archived_attachment_bytes(token, 5);
    EXPECT_EQ(terms.filename, "terms.pdf");
    EXPECT_EQ(terms.content_type, "application/pdf");
    EXPECT_EQ(terms.bytes, "%PDF-1.4");

    // Past the last index (6 with indexes 0 to 5), negative and far out of range all give the same
    // NotFoundError, as does an unknown token.
    for (std::int64_t index : {6, -1, 1000}) {
        try {
            archived_attachment_bytes(token, index);
            FAIL() << index;
        } catch (const NotFoundError& e) {
            EXPECT_STREQ(e.what(), "attachment not found");
        }
    }
    EXPECT_THROW(archived_attachment_bytes("0123456789abcdef0123456789abcdef", 0), NotFoundError);
}

TEST_F(PreviewPageTest, DeletedArchiveWithoutServerCopyPreviewsRebuiltMail) {
    // The only account refuses at once (port 1 on the loopback), so the
    // re-download fails and the stored row is all that is left.
    write_config(R"({"email": "desk@velmaro.com", "imap_host": "127.0.0.1", "imap_port": 1,
                     "imap_ssl": false, "password_b64": "c2VjcmV0", "mailboxes": ["INBOX"]})");
    // Once the archive file is removed, the page first tries to download the mail again, logs that
    // failure, then rebuilds the archive from the stored row, so the file exists again. The
    // rebuilt mail holds only the row's text body, hence no attachment heading, and attachment 0
    // is not found.
    const std::string token = store("<deleted@x>", mail_with_attachments());
    const std::filesystem::path path = mail_archive_path_for_token(token);
    ASSERT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);

    const std::string page = mail_preview_page(token);
    EXPECT_NE(page.find("<div class=\"mail-body\"><pre>MV SEA STAR open Qingdao\n</pre></div>"), std::string::npos)
        << page;
    EXPECT_EQ(page.find("<h2>附件</h2>"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(read_file(log_path()).find("Mail preview IMAP fallback failed in desk@velmaro.com/INBOX: "),
              std::string::npos);
    EXPECT_THROW(archived_attachment_bytes(token, 0), NotFoundError);
}

} // namespace
} // namespace velmaro
