// The archive layer against real files and real ZIP tools: Info-ZIP's zip/unzip/zipinfo and 7-Zip.

#include "platform/held_folder.hpp"
#include "platform/zip.hpp"
#include "platform/zip_detail.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace qwyn::zip;
using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::WriteFile;

namespace {

// The same password goes to zip, unzip and 7z inside single quotes, which works because it
// contains no quote.
const std::string kPassword = "alqh52vvwne83agmhmxh60gzpjb33tsyk42lumfmnp05";
// 2^40 bytes, far above any sample, so Extract's size bound never fires unless a case passes a
// smaller one.
constexpr std::uint64_t kNoBound = std::uint64_t(1) << 40;

// Deterministic for a given seed, and it barely compresses, so the packer stores such data instead
// of deflating it.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Rows of a table file: compresses well, as real tables do.
std::string TableLike(std::size_t n) {
    std::string s;
    for (int row = 0; s.size() < n; ++row)
        s += "Detail row " + std::to_string(row) + "; amount " + std::to_string(row * 37 % 10007) + ".00; Groceries\n";
    s.resize(n);
    return s;
}

struct Shell {
    int status;
    std::string output;
};

// Fixed test commands with quoted temporary paths only.
Shell Sh(const std::string& cmd) {
    // The status stays -1 when popen fails or the command does not exit normally.
    Shell r{-1, {}};
    // Stderr is merged into the output so a tool's complaints appear in the failure message.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Single-quotes a path for the shell; only temporary paths without quotes are passed.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// directory_iterator also lists dot-files, so the packer's hidden temporary names show up in these
// sets.
std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Four sources as a backup has them: tables, an empty companion file, and one that does not compress.
struct Sample {
    // Declared first, so the directory exists before src and out are built from it.
    TempDir dir{"qwyn-zip"};
    fs::path src, out;
    std::vector<PackEntry> entries;
    std::vector<std::string> contents;

    Sample() : src(dir / "src"), out(dir / "out") {
        fs::create_directories(src);
        fs::create_directories(out);
        // Detail and Cat deflate; the empty .adm and the random Blob are stored, the order the
        // zipinfo check expects.
        Add("QwynBackup03072024140509042_3.2_Detail.adt", TableLike(300000));
        Add("QwynBackup03072024140509042_3.2_Cat.adt", TableLike(700));
        Add("QwynBackup03072024140509042_3.2_Cat.adm", "");
        Add("QwynBackup03072024140509042_3.2_Blob.adt", RandomBytes(200000, 7));
    }
    void Add(const std::string& name, const std::string& bytes) {
        // Sources are named file0, file1 and so on, apart from their entry names; the Info-ZIP
        // tests below archive them under those plain names.
        const fs::path file = src / ("file" + std::to_string(entries.size()));
        WriteFile(file, bytes);
        entries.push_back({name, file});
        contents.push_back(bytes);
    }
    fs::path Archive() const { return out / "backup.zip"; }
    void Pack(const PackProgress& progress = {}) const { MakePacker()->Pack(Archive(), entries, kPassword, progress); }
};

}  // namespace

TEST(ZipPack, ArchiveOpensInInfoZipAnd7Zip) {
    Sample s;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    s.Pack([&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    // The packer writes under a temporary name and renames it, so only backup.zip may remain.
    EXPECT_EQ(Listing(s.out), std::set<std::string>{"backup.zip"});  // no temporary file left

    const fs::path x = s.dir / "x";
    const Shell unzip = Sh("unzip -q -P '" + kPassword + "' -d " + Q(x) + " " + Q(s.Archive()));
    ASSERT_EQ(unzip.status, 0) << unzip.output;
    for (std::size_t i = 0; i < s.entries.size(); ++i)
        EXPECT_EQ(ReadFile(x / s.entries[i].entryName), s.contents[i]) << s.entries[i].entryName;

    const Shell test7z = Sh("7z t -p'" + kPassword + "' " + Q(s.Archive()));
    EXPECT_EQ(test7z.status, 0) << test7z.output;
    EXPECT_NE(test7z.output.find("Everything is Ok"), std::string::npos) << test7z.output;

    // Short listing: bare names; "defN" = Deflate at the normal level; an upper-case first flag
    // letter marks an encrypted entry.
    const Shell info = Sh("zipinfo " + Q(s.Archive()));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("number of entries: 4"), std::string::npos) << info.output;
    // The expected methods follow the entry order: the two tables deflated, the empty file and the
    // random bytes stored.
    const std::vector<std::string> methods{"defN", "defN", "stor", "stor"};
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        // A space before and a newline after the name pick out the line that ends with exactly
        // that entry.
        const auto at = info.output.find(" " + s.entries[i].entryName + "\n");
        ASSERT_NE(at, std::string::npos) << info.output;
        const std::string line = info.output.substr(info.output.rfind('\n', at) + 1, at - info.output.rfind('\n', at));
        EXPECT_NE(line.find(methods[i]), std::string::npos) << line;
        EXPECT_TRUE(line.find(" B") != std::string::npos || line.find(" T") != std::string::npos) << line;
    }
    const Shell verbose = Sh("zipinfo -v " + Q(s.Archive()));
    std::size_t encrypted = 0;
    // Counts each "file security status:" field whose value, after the padding spaces, starts with
    // "encrypted"; 21 is the length of that label.
    for (auto at = verbose.output.find("file security status:"); at != std::string::npos;
         at = verbose.output.find("file security status:", at + 1))
        encrypted += verbose.output.compare(verbose.output.find_first_not_of(' ', at + 21), 9, "encrypted") == 0;
    EXPECT_EQ(encrypted, 4u) << verbose.output;
    // The packer writes no archive comment.
    EXPECT_NE(verbose.output.find("There is no zipfile comment"), std::string::npos);

    // Progress: never backwards, ends at the total.
    ASSERT_FALSE(calls.empty());
    // Fractions are compared rather than raw counts, so a report with a different total must still
    // move forward.
    double last = 0;
    for (const auto& [done, total] : calls) {
        ASSERT_LE(done, total);
        const double f = static_cast<double>(done) / static_cast<double>(total);
        EXPECT_GE(f, last);
        last = f;
    }
    // The last report must say the whole total is done.
    EXPECT_EQ(calls.back().first, calls.back().second);
}

TEST(ZipPack, ReaderReadsItBack) {
    Sample s;
    // Reading must give back the entry's original bytes, while the archive itself stores the name
    // as UTF-8, as the check at the end shows.
    s.Add("Caf\xE9 \x80.adt", TableLike(5000));  // Windows-1252 name
    s.Pack();
    Reader reader(s.Archive());
    ASSERT_EQ(reader.Entries().size(), s.entries.size());
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        const Entry& e = reader.Entries()[i];
        EXPECT_EQ(e.name, s.entries[i].entryName);
        EXPECT_EQ(e.size, s.contents[i].size());
        EXPECT_TRUE(e.encrypted);
        EXPECT_FALSE(e.symlink || e.directory);
        const fs::path target = s.dir / ("back" + std::to_string(i));
        std::uint64_t lastDone = 0;
        EXPECT_EQ(reader.Extract(i, target, kPassword, kNoBound, [&](std::uint64_t d, std::uint64_t) { lastDone = d; }),
                  ExtractStatus::Extracted);
        EXPECT_EQ(ReadFile(target), s.contents[i]);
        // The progress callback's last count equals the entry's full size.
        EXPECT_EQ(lastDone, s.contents[i].size());
    }
    // Entry 0 is the deflated Detail table and entry 3 the stored random Blob.
    EXPECT_EQ(reader.Entries()[0].method, kMethodDeflate);
    EXPECT_EQ(reader.Entries()[3].method, kMethodStored);
    // Stored as UTF-8, so other tools show the same name.
    EXPECT_NE(ReadFile(s.Archive()).find("Caf\xC3\xA9 \xE2\x82\xAC.adt"), std::string::npos);
}

// Covers failures before packing, in the middle and after a source changes. Each must remove the
// partial output, and any previous archive must survive byte for byte.
TEST(ZipPack, FailureLeavesNoArchiveAndKeepsTheOldOne) {
    struct Case {
        const char* what;
        bool oldArchive;
        std::function<void(Sample&)> arrange;
        std::function<void(Sample&, std::uint64_t, std::uint64_t)> onProgress;
        const char* message;
    };
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stopped by the caller") {}
    };
    // A 3 MiB random entry is appended last. Progress thresholds above big + 600000 fall in the
    // later part of a run.
    const std::uint64_t big = 3u << 20;  // large enough for progress reports while writing
    const std::vector<Case> cases{
        {"missing source", true, [](Sample& s) { s.entries[1].sourceFile = s.src / "gone"; }, nullptr, "gone"},
        {"source is a folder", false, [](Sample& s) { s.entries[1].sourceFile = s.src; }, nullptr, "not a plain file"},
        {"stopped while compressing", true, nullptr,
         [](Sample&, std::uint64_t done, std::uint64_t total) { if (done < total / 2) throw Stop(); }, "stopped"},
        {"stopped while writing", true, nullptr,
         [big](Sample&, std::uint64_t done, std::uint64_t total) { if (done > big + 600000 && done < total) throw Stop(); },
         "stopped"},
        {"stored file shrinks before it is written", false, nullptr,
         [big](Sample& s, std::uint64_t done, std::uint64_t) {
             // Shrinking the last, stored source after it was first read makes the packer find a
             // different file when it reads it again.
             if (done > big + 600000) fs::resize_file(s.entries.back().sourceFile, 1000);
         },
         "changed while it was being packed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        s.Add("QwynBackup03072024140509042_3.2_Big.bin", RandomBytes(big, 3));
        if (c.arrange) c.arrange(s);
        const std::string old = "the previous backup";
        if (c.oldArchive) WriteFile(s.Archive(), old);
        try {
            s.Pack([&](std::uint64_t d, std::uint64_t t) {
                if (c.onProgress) c.onProgress(s, d, t);
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // The error text must never include the archive password.
            EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
        }
        if (c.oldArchive) {
            EXPECT_EQ(Listing(s.out), std::set<std::string>{"backup.zip"});
            EXPECT_EQ(ReadFile(s.Archive()), old);
        } else {
            EXPECT_TRUE(Listing(s.out).empty());
        }
    }
}

// Files are deflated in pieces that are joined into one stream per entry: the seams must hold
// wherever a file ends against them, and after a piece that Deflate could only store.
TEST(ZipPack, PieceSeams) {
    // Cases are sized in multiples of the packer's own piece length, so files end just before, on
    // and just after a seam.
    const std::size_t piece = qwyn::zip::detail::kDeflatePiece;
    struct Case {
        const char* what;
        std::string bytes;
        std::uint16_t method;
    };
    const std::vector<Case> cases{
        {"empty", "", kMethodStored},
        {"one byte", "x", kMethodStored},
        {"one piece less a byte", TableLike(piece - 1), kMethodDeflate},
        {"exactly one piece", TableLike(piece), kMethodDeflate},
        {"one piece and a byte", TableLike(piece + 1), kMethodDeflate},
        {"exactly two pieces", TableLike(2 * piece), kMethodDeflate},
        {"two pieces and a bit", TableLike(2 * piece + 1000), kMethodDeflate},
        {"nine pieces, its pages made ahead", TableLike(9 * piece + 4321), kMethodDeflate},
        {"stored piece first", RandomBytes(piece, 5) + TableLike(piece + 77), kMethodDeflate},
        {"stored piece between", TableLike(piece) + RandomBytes(piece, 6) + TableLike(piece / 2), kMethodDeflate},
        {"does not compress", RandomBytes(piece + 3, 9), kMethodStored},
    };
    Sample s;
    // The four default entries are dropped, so entry i matches cases[i].
    s.entries.clear();
    s.contents.clear();
    for (const auto& c : cases) s.Add(std::string(c.what) + ".adt", c.bytes);
    s.Pack();

    // Both outside tools must accept the joined Deflate streams as well as this code's own Reader.
    const Shell unzip = Sh("unzip -t -q -P '" + kPassword + "' " + Q(s.Archive()));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    const Shell test7z = Sh("7z t -p'" + kPassword + "' " + Q(s.Archive()));
    EXPECT_EQ(test7z.status, 0) << test7z.output;
    Reader reader(s.Archive());
    ASSERT_EQ(reader.Entries().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(reader.Entries()[i].method, cases[i].method);
        const fs::path target = s.dir / ("seam" + std::to_string(i));
        ASSERT_EQ(reader.Extract(i, target, kPassword, kNoBound), ExtractStatus::Extracted);
        // EXPECT_TRUE on a comparison keeps a failure from printing megabytes of data.
        EXPECT_TRUE(ReadFile(target) == cases[i].bytes);
    }
}

// A job takes files one by one; dropped before Finish, it leaves nothing behind.
// AES-256 on the packer's own path: entries deflated in pieces beforehand, or stored, then encrypted.
TEST(ZipPack, Aes256EntriesOpenIn7ZipAndReadBack) {
    const std::size_t piece = detail::kDeflatePiece;
    Sample s;
    s.Add("two pieces and a bit.adt", TableLike(2 * piece + 1000));
    s.Add("stored piece between.adt", TableLike(piece / 2) + RandomBytes(piece, 6) + TableLike(piece / 2));
    // Aes256 is passed explicitly; the other Pack calls in this file use the packer's default
    // method.
    MakePacker()->Pack(s.Archive(), s.entries, kPassword, {}, Encryption::Aes256);

    const Shell test7z = Sh("7z t -p'" + kPassword + "' " + Q(s.Archive()));
    EXPECT_EQ(test7z.status, 0) << test7z.output;
    EXPECT_NE(test7z.output.find("Everything is Ok"), std::string::npos) << test7z.output;
    const Shell list7z = Sh("7z l -slt " + Q(s.Archive()));
    // Counts the "Method = AES-256" lines in 7-Zip's listing; there must be one per entry.
    std::size_t aes = 0;
    for (auto at = list7z.output.find("Method = AES-256"); at != std::string::npos;
         at = list7z.output.find("Method = AES-256", at + 1))
        ++aes;
    EXPECT_EQ(aes, s.entries.size()) << list7z.output;

    Reader reader(s.Archive());
    ASSERT_EQ(reader.Entries().size(), s.entries.size());
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        const Entry& e = reader.Entries()[i];
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(e.encrypted);
        EXPECT_EQ(e.encryptionMethod, ZIP_EM_AES_256);
        const fs::path target = s.dir / ("aes" + std::to_string(i));
        ASSERT_EQ(reader.Extract(i, target, kPassword, kNoBound), ExtractStatus::Extracted);
        EXPECT_TRUE(ReadFile(target) == s.contents[i]);
        if (e.size > 0) {
            // A short wrong password must give WrongPassword and must not create the target, as
            // the next check confirms.
            EXPECT_EQ(reader.Extract(i, s.dir / "wrong", "alfa41", kNoBound), ExtractStatus::WrongPassword);
        }
        EXPECT_FALSE(fs::exists(s.dir / "wrong"));
    }
}

// A household's finances: a new archive and what is unpacked from it are the owner's alone, even
// under a umask that takes nothing away.
TEST(ZipPack, ArchiveAndUnpackedFilesAreOwnerOnlyUnderAnyUmask) {
    Sample s;
    // Umask 0 is kept for the whole loop and restored at its end.
    const mode_t old = ::umask(0);
    for (const Encryption encryption : {Encryption::Traditional, Encryption::Aes256}) {
        // Removing the old archive makes each round create a new file; replacing one keeps the old
        // file's mode, as the ReplacesAnExistingArchive test shows.
        fs::remove(s.Archive());
        MakePacker()->Pack(s.Archive(), s.entries, kPassword, {}, encryption);
        struct stat st {};
        ASSERT_EQ(::stat(s.Archive().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const fs::path target = s.dir / "unpacked";
        // Extract refuses an existing target, so the file from the previous round is removed
        // first.
        fs::remove(target);
        ASSERT_EQ(Reader(s.Archive()).Extract(0, target, kPassword, kNoBound), ExtractStatus::Extracted);
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ::umask(old);
}

TEST(ZipPack, JobAddsAsItGoesAndCleansUpWhenDropped) {
    Sample s;
    {
        auto job = MakePacker()->Start(s.Archive(), kPassword);
        for (const auto& e : s.entries) job->Add(e);
        // A repeated entry name is refused at Add, before Finish.
        EXPECT_THROW(job->Add(s.entries[0]), ZipError);  // the same name twice
        // While the job is alive, only its temporary file is in the folder.
        EXPECT_EQ(Listing(s.out).size(), 1u);             // the archive's temporary name
    }
    EXPECT_TRUE(Listing(s.out).empty());

    auto job = MakePacker()->Start(s.Archive(), kPassword);
    for (const auto& e : s.entries) job->Add(e);
    job->Finish({});
    EXPECT_EQ(Listing(s.out), std::set<std::string>{"backup.zip"});
    const Shell unzip = Sh("unzip -t -q -P '" + kPassword + "' " + Q(s.Archive()));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
}

// Temporary sources go once their deflated data is kept; one stored is read again at the end and
// stays for the caller; others are never touched.
TEST(ZipPack, TemporarySourcesGoOnceRead) {
    Sample s;  // Detail and Cat deflate, the empty one and Blob are stored
    // All entries except 1 (Cat, deflated) are temporary.
    for (std::size_t i = 0; i < s.entries.size(); ++i) s.entries[i].temporary = i != 1;
    s.Pack();
    // Detail is temporary and deflated, so it is gone. The stored empty file and Blob stay even
    // though temporary, and Cat stays because it is not temporary.
    EXPECT_FALSE(fs::exists(s.entries[0].sourceFile));
    EXPECT_TRUE(fs::exists(s.entries[1].sourceFile));
    EXPECT_TRUE(fs::exists(s.entries[2].sourceFile));
    EXPECT_TRUE(fs::exists(s.entries[3].sourceFile));
    Reader reader(s.Archive());
    for (std::size_t i = 0; i < s.contents.size(); ++i) {
        const fs::path target = s.dir / ("back" + std::to_string(i));
        ASSERT_EQ(reader.Extract(i, target, kPassword, kNoBound), ExtractStatus::Extracted);
        EXPECT_TRUE(ReadFile(target) == s.contents[i]);
    }
}

// Replacing an archive keeps the old file's 0640 mode instead of the 0600 a new archive gets.
TEST(ZipPack, ReplacesAnExistingArchive) {
    Sample s;
    WriteFile(s.Archive(), "not even a zip file");
    ::chmod(s.Archive().c_str(), 0640);
    s.Pack();
    EXPECT_EQ(Reader(s.Archive()).Entries().size(), 4u);
    struct stat st {};
    ASSERT_EQ(::stat(s.Archive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What writers of this archive left when they were killed or the power went goes with the next
// one; what a running writer holds stays, and so do files of other names.
TEST(ZipPack, TemporariesLeftBesideTheArchiveGoUnlessAWriterHoldsThem) {
    // Dot-files named after this archive with a lower-case or digit suffix, and their dotted
    // companions, count as leftovers. Upper-case suffixes, other archive names, undotted names and
    // the locked file stay.
    Sample s;
    const std::vector<std::string> stale = {".backup.zip.k3j4h5g6", ".backup.zip.k3j4h5g6.Ab12Cd",
                                            ".backup.zip.0a1b2c3d.x9Y8z7"};
    const std::vector<std::string> kept = {".backup.zip.held0001", ".backup.zip.held0001.Zz09aA",
                                           ".other.zip.k3j4h5g6", ".backup.zip.K3J4H5G6", "backup.zip.k3j4h5g6"};
    for (const auto& n : stale) WriteFile(s.out / n, "left");
    for (const auto& n : kept) WriteFile(s.out / n, "left");
    // The exclusive flock marks a running writer. The packer leaves this file, and its ".Zz09aA"
    // companion, in place.
    const int held = ::open((s.out / ".backup.zip.held0001").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    s.Pack();
    ::close(held);
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert("backup.zip");
    EXPECT_EQ(Listing(s.out), expected);
}

// Each case must throw ZipError before anything is created in the output folder.
TEST(ZipPack, RefusesWhatItCannotStore) {
    struct Case {
        const char* what;
        std::function<void(Sample&, std::string&)> arrange;
    };
    const std::vector<Case> cases{
        {"path in name", [](Sample& s, std::string&) { s.entries[0].entryName = "../x.adt"; }},
        {"folder in name", [](Sample& s, std::string&) { s.entries[0].entryName = "dir/x.adt"; }},
        {"empty name", [](Sample& s, std::string&) { s.entries[0].entryName = ""; }},
        {"same name twice", [](Sample& s, std::string&) { s.entries[1].entryName = s.entries[0].entryName; }},
        {"no entries", [](Sample& s, std::string&) { s.entries.clear(); }},
        {"empty password", [](Sample&, std::string& pw) { pw.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        std::string password = kPassword;
        c.arrange(s, password);
        EXPECT_THROW(MakePacker()->Pack(s.Archive(), s.entries, password, {}), ZipError);
        EXPECT_TRUE(Listing(s.out).empty());
    }
}

TEST(ZipRead, InfoZipArchiveAndWrongPassword) {
    Sample s;
    const fs::path archive = s.out / "peer.zip";
    // Info-ZIP's -P gives traditional encryption; entries keep the order file0, file2, file3.
    const Shell zip = Sh("cd " + Q(s.src) + " && zip -q -P '" + kPassword + "' " + Q(archive) + " file0 file2 file3");
    ASSERT_EQ(zip.status, 0) << zip.output;
    Reader reader(archive);
    ASSERT_EQ(reader.Entries().size(), 3u);
    const std::vector<std::size_t> source{0, 2, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        const Entry& e = reader.Entries()[i];
        EXPECT_EQ(e.name, "file" + std::to_string(source[i]));
        EXPECT_TRUE(e.encrypted);
        const fs::path target = s.dir / ("peer" + std::to_string(i));
        ASSERT_EQ(reader.Extract(i, target, kPassword, kNoBound), ExtractStatus::Extracted);
        EXPECT_EQ(ReadFile(target), s.contents[source[i]]);
    }
    // The first entry is the table, which zip deflates.
    EXPECT_EQ(reader.Entries()[0].method, kMethodDeflate);

    // A wrong password: reported per entry, nothing written. (Empty entries hold no data to tell.)
    s.Pack();
    for (const fs::path& a : {archive, s.Archive()}) {
        Reader r(a);
        for (const Entry& e : r.Entries()) {
            if (e.size == 0) continue;
            SCOPED_TRACE(a.string() + " " + e.name);
            const fs::path target = s.dir / "wrong";
            EXPECT_EQ(r.Extract(e.index, target, "alfa41bravo52", kNoBound), ExtractStatus::WrongPassword);
            // An empty password is also reported as WrongPassword, not as an error.
            EXPECT_EQ(r.Extract(e.index, target, "", kNoBound), ExtractStatus::WrongPassword);
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// The message must name both the reason and the path; each case uses its own file named after the
// case.
TEST(ZipRead, RefusesWhatIsNoArchive) {
    Sample s;
    s.Pack();
    const std::string good = ReadFile(s.Archive());
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* message;
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path&) {}, "does not exist"},
        {"empty", [](const fs::path& p) { WriteFile(p, ""); }, "not a ZIP archive"},
        {"text", [](const fs::path& p) { WriteFile(p, "Detail;Cat;Amount\n1;2;3\n"); }, "not a ZIP archive"},
        {"first half", [&](const fs::path& p) { WriteFile(p, good.substr(0, good.size() / 2)); }, "not a ZIP archive"},
        {"tail cut", [&](const fs::path& p) { WriteFile(p, good.substr(0, good.size() - 30)); }, "not a ZIP archive"},
        {"local header damaged",
         [&](const fs::path& p) {
             std::string bad = good;
             bad[1] = 'X';  // first local header's signature
             WriteFile(p, bad);
         },
         "damaged"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = s.dir / (std::string(c.what) + ".zip");
        c.make(p);
        try {
            Reader r(p);
            ADD_FAILURE() << "opened";
        } catch (const ZipError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
        }
    }
}

TEST(ZipRead, DamagedDataIsReported) {
    Sample s;
    const fs::path archive = s.out / "plain.zip";
    ASSERT_EQ(Sh("cd " + Q(s.src) + " && zip -q " + Q(archive) + " file0").status, 0);
    std::string bytes = ReadFile(archive);
    // Flipping bits inside the deflated data, with no password involved, must give Damaged and
    // leave no target file.
    bytes[30 + 5 + 28 + 400] ^= 0x55;  // header, name "file0", Info-ZIP's extra fields, then data
    WriteFile(archive, bytes);
    Reader reader(archive);
    ASSERT_EQ(reader.Entries().size(), 1u);
    EXPECT_EQ(reader.Extract(0, s.dir / "t", "", kNoBound), ExtractStatus::Damaged);
    EXPECT_FALSE(fs::exists(s.dir / "t"));
}

TEST(ZipRead, LinksAndFoldersAreNotFiles) {
    Sample s;
    fs::create_symlink("file0", s.src / "link");
    fs::create_directory(s.src / "sub");
    const fs::path archive = s.out / "links.zip";
    // -y stores the link itself, and the folder becomes an entry whose name ends in "/".
    const Shell zip = Sh("cd " + Q(s.src) + " && zip -q -y " + Q(archive) + " link sub file0");
    ASSERT_EQ(zip.status, 0) << zip.output;
    Reader reader(archive);
    ASSERT_EQ(reader.Entries().size(), 3u);
    const auto& e = reader.Entries();
    EXPECT_EQ(e[0].name, "link");
    EXPECT_TRUE(e[0].symlink);
    EXPECT_EQ(e[1].name, "sub/");
    EXPECT_TRUE(e[1].directory);
    EXPECT_FALSE(e[2].symlink || e[2].directory);
    EXPECT_EQ(reader.Extract(0, s.dir / "a", "", kNoBound), ExtractStatus::NotAFile);
    EXPECT_EQ(reader.Extract(1, s.dir / "b", "", kNoBound), ExtractStatus::NotAFile);
    EXPECT_EQ(reader.Extract(2, s.dir / "c", "", kNoBound), ExtractStatus::Extracted);
    EXPECT_FALSE(fs::exists(s.dir / "a") || fs::exists(s.dir / "b"));
}

TEST(ZipRead, SizeBound) {
    Sample s;
    const fs::path archive = s.out / "bound.zip";
    WriteFile(s.src / "zeros", std::string(100000, '\0'));
    // -X omits extra fields, so the size fields sit at fixed offsets: 22 in the local header and
    // 24 after the central directory signature.
    ASSERT_EQ(Sh("cd " + Q(s.src) + " && zip -q -X " + Q(archive) + " zeros").status, 0);
    // The same archive declaring 1000 bytes where 100000 come out.
    std::string lying = ReadFile(archive);
    const auto patch = [&](std::size_t at) {
        // Writes 1000 as four little-endian bytes: 0xE8, 0x03, then zeros.
        lying[at] = static_cast<char>(1000 & 0xFF);
        lying[at + 1] = static_cast<char>(1000 >> 8);
        lying[at + 2] = lying[at + 3] = 0;
    };
    patch(22);                                  // local header: uncompressed size
    // rfind finds the last central directory header, which here is the only one.
    patch(lying.rfind("PK\x01\x02", std::string::npos) + 24);  // central directory
    const fs::path bomb = s.out / "bomb.zip";
    WriteFile(bomb, lying);

    struct Case {
        fs::path archive;
        std::uint64_t bound;
        ExtractStatus expected;
    };
    // A bound below the declared size fails before any output. An entry that yields more than it
    // declares is Damaged even within the bound.
    const std::vector<Case> cases{
        {archive, 99999, ExtractStatus::TooLarge},    // declared size
        {archive, 100000, ExtractStatus::Extracted},
        {bomb, 5000, ExtractStatus::Damaged},         // more comes out than declared: the entry lies
        {bomb, 200000, ExtractStatus::Damaged},       // within the bound, but not what was declared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive.filename().string() + " " + std::to_string(c.bound));
        Reader reader(c.archive);
        const fs::path target = s.dir / "t";
        EXPECT_EQ(reader.Extract(0, target, "", c.bound), c.expected);
        // A target is left only when extraction succeeds.
        EXPECT_EQ(fs::exists(target), c.expected == ExtractStatus::Extracted);
        fs::remove(target);
    }
}

TEST(ZipRead, UnsupportedMethodAndExistingTarget) {
    Sample s;
    const fs::path archive = s.out / "ppmd.zip";
    // 7-Zip's PPMd method is one the reader cannot decompress.
    const Shell z = Sh("cd " + Q(s.src) + " && 7z a -tzip -mm=PPMd " + Q(archive) + " file0");
    ASSERT_EQ(z.status, 0) << z.output;
    Reader reader(archive);
    ASSERT_EQ(reader.Entries().size(), 1u);
    EXPECT_EQ(reader.Extract(0, s.dir / "t", "", kNoBound), ExtractStatus::UnsupportedMethod);
    EXPECT_FALSE(fs::exists(s.dir / "t"));

    // An existing target is never replaced.
    s.Pack();
    Reader ours(s.Archive());
    WriteFile(s.dir / "live.adt", "live table");
    // An existing target makes Extract throw rather than return a status, and the file keeps its
    // contents.
    EXPECT_THROW(ours.Extract(0, s.dir / "live.adt", kPassword, kNoBound), ZipError);
    EXPECT_EQ(ReadFile(s.dir / "live.adt"), "live table");
}

// Files are unpacked only into folders of the user running, never through a link; into a folder
// held open they go there even when its path is made to lead elsewhere meanwhile.
TEST(ZipRead, UnpacksOnlyIntoFoldersOfItsOwn) {
    Sample s;
    s.Pack();
    Reader reader(s.Archive());
    const fs::path own = s.dir / "own", theirs = s.dir / "theirs", link = s.dir / "link";
    fs::create_directories(own);
    fs::create_directories(theirs);
    fs::create_directory_symlink(own, link);
    WriteFile(s.dir / "file", "");
    // chown to 65534 succeeds only with privileges. Without them, theirs stays the user's own
    // folder and extracting into it is expected to succeed.
    const bool otherUser = ::chown(theirs.c_str(), 65534, 65534) == 0;
    struct Case {
        fs::path folder;
        const char* why;  // nullptr: unpacked
    } cases[] = {
        {own, nullptr},
        {link, "it is a symbolic link"},
        {s.dir / "file", "it is not a folder"},
        {s.dir / "missing", "No such file or directory"},
        {theirs, otherUser ? "it belongs to another user" : nullptr},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(reader.Extract(1, c.folder / "cat.adt", kPassword, kNoBound), ExtractStatus::Extracted) << c.folder;
            EXPECT_EQ(c.why, nullptr) << c.folder;
        } catch (const ZipError& e) {
            ASSERT_NE(c.why, nullptr) << c.folder << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.folder << ": " << e.what();
        }
        // The same entry is extracted into each folder, so the copy is removed before the next
        // case.
        if (fs::is_directory(c.folder)) fs::remove(c.folder / "cat.adt");
    }
    EXPECT_TRUE(fs::is_empty(theirs) || !otherUser);
    // HeldFolder itself refuses to open a symbolic link.
    EXPECT_THROW(qwyn::platform::HeldFolder{link}, std::runtime_error);

    // Held: the path now leads to another folder, the file still goes into the one held.
    const qwyn::platform::HeldFolder held(own);
    // StillAt reports whether the path still leads to the held folder; after the rename and the
    // new link it no longer does.
    EXPECT_TRUE(held.StillAt());
    fs::rename(own, s.dir / "moved");
    fs::create_directory_symlink(theirs, own);
    EXPECT_FALSE(held.StillAt());
    // Extracting through the held folder writes into the moved folder, not through the new link.
    EXPECT_EQ(reader.Extract(1, held, "cat.adt", kPassword, kNoBound), ExtractStatus::Extracted);
    EXPECT_EQ(ReadFile(s.dir / "moved" / "cat.adt"), s.contents[1]);
    EXPECT_TRUE(fs::is_empty(theirs));
}

// Restore reads whatever method an archive was made with; one it cannot decrypt is named as such.
TEST(ZipRead, EncryptionMethods) {
    Sample s;
    // Wrapped in single quotes for the shell commands below.
    const std::string pw = "'" + kPassword + "'";
    const fs::path traditional = s.out / "zipcrypto.zip";
    ASSERT_EQ(Sh("cd " + Q(s.src) + " && zip -q -P " + pw + " " + Q(traditional) + " file0").status, 0);
    const fs::path aes128 = s.out / "aes128.zip";
    ASSERT_EQ(Sh("cd " + Q(s.src) + " && 7z a -tzip -mem=AES128 -p" + pw + " " + Q(aes128) + " file0").status, 0);
    const fs::path aes256 = s.out / "aes256.zip";
    ASSERT_EQ(Sh("cd " + Q(s.src) + " && 7z a -tzip -mem=AES256 -p" + pw + " " + Q(aes256) + " file0").status, 0);
    // 7-Zip stores what it cannot compress; AE-2 then leaves nothing but the CRC check in the way.
    const fs::path aesStored = s.out / "aes-stored.zip";
    ASSERT_EQ(Sh("cd " + Q(s.src) + " && 7z a -tzip -mx=0 -mem=AES256 -p" + pw + " " + Q(aesStored) + " file0").status,
              0);
    // The flag of PKWARE's strong encryption, which libzip does not decrypt, in both headers.
    const fs::path strong = s.out / "strong.zip";
    std::string bytes = ReadFile(traditional);
    // Sets bit 0x40 in the flags at offset 6 of the local header and offset 8 of the central
    // directory header.
    for (const auto& [signature, flags] : {std::pair<std::string, std::size_t>{"PK\x03\x04", 6}, {"PK\x01\x02", 8}})
        bytes[bytes.find(signature) + flags] |= 0x40;
    WriteFile(strong, bytes);
    // One byte of the encrypted data changed: the authentication code no longer matches.
    const fs::path tampered = s.out / "tampered.zip";
    bytes = ReadFile(aes256);
    // A tampered AES entry is reported as WrongPassword, the same as a bad password.
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(tampered, bytes);

    struct Case {
        fs::path archive;
        std::string password;
        std::uint64_t bound;
        ExtractStatus expected;
    };
    // A bound of 1000 stops the AES entry as TooLarge before any output.
    const std::vector<Case> cases{
        {traditional, kPassword, kNoBound, ExtractStatus::Extracted},
        {aes128, kPassword, kNoBound, ExtractStatus::Extracted},
        {aes256, kPassword, kNoBound, ExtractStatus::Extracted},
        {aes256, "alfa41", kNoBound, ExtractStatus::WrongPassword},
        {aes256, kPassword, 1000, ExtractStatus::TooLarge},
        {tampered, kPassword, kNoBound, ExtractStatus::WrongPassword},
        {aesStored, kPassword, kNoBound, ExtractStatus::UnsupportedEncryption},
        {strong, kPassword, kNoBound, ExtractStatus::UnsupportedEncryption},
    };
    // Each extraction must leave a target exactly when it succeeds, with the original bytes.
    for (const auto& [archive, password, bound, expected] : cases) {
        SCOPED_TRACE(archive.filename().string() + " " + password + " " + std::to_string(bound));
        Reader reader(archive);
        ASSERT_EQ(reader.Entries().size(), 1u);
        EXPECT_TRUE(reader.Entries()[0].encrypted);
        const fs::path target = s.dir / "t";
        EXPECT_EQ(reader.Extract(0, target, password, bound), expected);
        EXPECT_EQ(fs::exists(target), expected == ExtractStatus::Extracted);
        if (fs::exists(target)) {
            EXPECT_TRUE(ReadFile(target) == s.contents[0]);
        }
        fs::remove(target);
    }
    // Describe gives the words used for UnsupportedEncryption in messages.
    EXPECT_EQ(Describe(ExtractStatus::UnsupportedEncryption), "uses an encryption method that is not supported");
}

// BareEntryName keeps the last component after "/", "\" or a drive prefix. It refuses empty names,
// "." and "..", trailing separators, bare drives and control bytes such as NUL, newline, tab and
// DEL. Other non-ASCII bytes pass through unchanged.
TEST(ZipRead, BareEntryName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"QwynBackup03072024140509042_3.2_Path.adt", "QwynBackup03072024140509042_3.2_Path.adt"},
        {"../../x", "x"},
        {"/etc/x", "x"},
        {"..\\x", "x"},
        {"C:\\Data\\Path.adt", "Path.adt"},
        {"C:Path.adt", "Path.adt"},
        {"dir/sub\\Cat.adt", "Cat.adt"},
        {"Caf\xE9.adt", "Caf\xE9.adt"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {"dir/", std::nullopt},
        {"C:", std::nullopt},
        {"C:\\", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"line\nbreak", std::nullopt},
        {"tab\there", std::nullopt},
        {"del\x7F", std::nullopt},
    };
    for (const auto& [stored, bare] : cases) EXPECT_EQ(BareEntryName(stored), bare) << stored;
}
