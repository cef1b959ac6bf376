// Multipart bodies in process: the preloaded part and the rest read in
// portions, matching field names, where the browser's file names land,
// exact contents and the error word.
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kivo_test.h"
#include "vnl/kivo_isapi.h"
#include "webagent/app/upload.h"

namespace fs = std::filesystem;

namespace {

// The value already begins with dashes; part() and closing() put the two delimiter dashes in front
// of it, as the parser expects.
const char kBoundary[] = "----xyzBOUNDARY";

// The CR LF after the content belongs to the next delimiter, so a stored file must come out two
// bytes shorter than what follows the blank line.
std::string part(const std::string &field, const std::string &file, const std::string &content) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
           file + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
std::string closing() { return std::string("--") + kBoundary + "--\r\n"; }

// A body of which the control block carries the first `preloaded` bytes;
// ReadClient hands out the rest.
struct Body {
    // The control block points into this text and at the Body itself, so a Body must stay where it
    // was built and not be copied or moved.
    std::string text;
    std::size_t read = 0;
    int reads = 0;
    _EXTENSION_CONTROL_BLOCK cb;
    Body(std::string body, std::size_t preloaded) : text(std::move(body)) {
        std::memset(&cb, 0, sizeof cb);
        cb.Size = sizeof cb;
        cb.ConnectionId = this;
        cb.TotalBytes = uint32_t(text.size());
        // A `preloaded` beyond the text is capped, so 1 << 20 simply means that the whole body
        // comes with the request.
        cb.AvailableBytes = uint32_t(std::min(preloaded, text.size()));
        cb.Data = reinterpret_cast<uint8_t *>(text.data());
        // ReadClient continues right behind the preloaded bytes, so no byte is handed out twice.
        read = cb.AvailableBytes;
        // At the end of the text this still reports success, but with a size of 0, which the line
        // reader takes as the end of input.
        cb.ReadClient = [](void *connection, void *buffer, uint32_t *size) -> int {
            auto *b = static_cast<Body *>(connection);
            uint32_t n = uint32_t(std::min<std::size_t>(*size, b->text.size() - b->read));
            std::memcpy(buffer, b->text.data() + b->read, n);
            b->read += n;
            *size = n;
            ++b->reads;
            return 1;
        };
    }
};

struct Result {
    uint32_t error;
    std::string path;
};

// The error word starts at 0 because the call writes it only when no file was stored. The path
// buffer has the 260 bytes the callee assumes, and flags of 0 leave out all handling of read-only
// files.
Result run(Body &b, const std::string &target, const char *field = "Upload") {
    uint32_t error = 0;
    char path[260] = "";
    EXPECT_EQ(VnlKivoProcessMultiFormData(&b.cb, kBoundary, 0, field, target.c_str(), &error, path), 0);
    return {error, path};
}

// The process id keeps parallel runs apart, and removal clears leftovers of an earlier run. The
// closing slash matters, since file names are appended directly to the target.
std::string target_dir(const char *name) {
    std::string t = vnl_test::root() + "/upload/" + std::to_string(getpid()) + "_" + name + "/";
    fs::remove_all(t);
    fs::create_directories(t);
    return t;
}

}  // namespace

TEST(KivoUpload, QuotedStrings) {
    // These are writable arrays because the function puts a NUL over the closing quote. Without a
    // closing quote the value runs to the end of the text.
    char a[] = "x=\"abc\" rest", b[] = "x=\"open", c[] = "none";
    EXPECT_STREQ(VnlKivoGetQuotedString(a), "abc");
    EXPECT_STREQ(VnlKivoGetQuotedString(b), "open");
    EXPECT_EQ(VnlKivoGetQuotedString(c), nullptr);
}

TEST(KivoUpload, FieldNamesAndWhereFilesLand) {
    std::string t = target_dir("names");
    struct Case {
        const char *field, *file, *stored;  // stored relative to the target, "" for none
    };
    // It starts with the target and so passes the prefix comparison, but resolves two levels above
    // it; only the leaf x.txt may survive. The cases keep pointers into this string and the next.
    const std::string up = t + "../../x.txt";
    const std::string sub = t + "sub/b.txt";
    // The field is a prefix compared without case, so "Upload1" and "upload" match "Upload".
    // Directories from the browser are dropped unless the name already lies below the target.
    const Case cases[] = {
        {"Upload1", "a1.txt", "a1.txt"},
        {"upload", "a2.txt", "a2.txt"},
        {"Other", "a3.txt", ""},
        {"Upload", "C:\\dir\\a.txt", "a.txt"},
        {"Upload", "/elsewhere/dir/c.txt", "c.txt"},
        {"Upload", up.c_str(), "x.txt"},
        {"Upload", sub.c_str(), "sub/b.txt"},
        {"Upload", "", ""},
    };
    for (const Case &c : cases) {
        Body b(part(c.field, c.file, "abc") + closing(), 1 << 20);
        Result r = run(b, t);
        if (c.stored[0]) {
            EXPECT_EQ(r.error, 0u) << c.file;
            EXPECT_EQ(r.path, t + c.stored) << c.file;
            EXPECT_EQ(kivo_test::read_file(t + c.stored), "abc") << c.file;
        } else {
            EXPECT_EQ(r.error, 11u) << c.file;
            EXPECT_EQ(r.path, "") << c.file;
        }
    }
    // Nothing was written outside the target.
    EXPECT_FALSE(fs::exists(t + "../../x.txt"));
    EXPECT_FALSE(fs::exists(t + "../x.txt"));
}

TEST(KivoUpload, ContentsPassUnchangedAcrossPortions) {
    std::string t = target_dir("portions");
    // A fixed seed gives the same bytes on each run. Random data holds NULs and line feeds, so it
    // shows that content is written by count and not as C strings.
    std::mt19937 random(64);
    std::string binary(200000, '\0');
    for (char &c : binary) c = char(random() & 0xFF);
    // The inner CR LF has to survive; only the last one before the delimiter is cut.
    const std::string longLine = std::string(5000, 'L') + "\r\nnext";
    const std::string parts = part("Upload", "one.bin", binary) + part("Upload", "two.txt", longLine) +
                              part("Skip", "three.txt", "never") + closing();
    // The preloaded size is also the largest portion read later. With 100, the first portion ends
    // inside the second header line, after 19 bytes of delimiter and 67 of disposition.
    for (std::size_t preloaded : {std::size_t(100), std::size_t(4096), parts.size()}) {
        fs::remove_all(t);
        fs::create_directories(t);
        Body b(parts, preloaded);
        Result r = run(b, t);
        EXPECT_EQ(r.error, 0u) << preloaded;
        // The skipped third part must not replace the path reported for the second.
        EXPECT_EQ(r.path, t + "two.txt") << "the last file written";
        EXPECT_EQ(kivo_test::read_file(t + "one.bin"), binary) << preloaded;
        EXPECT_EQ(kivo_test::read_file(t + "two.txt"), longLine) << preloaded;
        EXPECT_FALSE(fs::exists(t + "three.txt"));
        EXPECT_EQ(b.read, parts.size());
        if (preloaded < parts.size()) {
            EXPECT_GT(b.reads, 1);
        }
    }
    // A body cut short still finishes the file it had begun.
    fs::remove_all(t);
    fs::create_directories(t);
    // There is no closing delimiter here, so the file is finished only when the input runs out.
    Body cut(part("Upload", "cut.txt", "abcdef"), 1 << 20);
    EXPECT_EQ(run(cut, t).error, 0u);
    EXPECT_EQ(kivo_test::read_file(t + "cut.txt"), "abcdef");
}
