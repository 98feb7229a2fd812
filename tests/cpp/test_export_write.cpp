/*
 * Tests the export layer: OutputFormat turns a path's extension or a format name into a kind,
 * resolve_format combines an optional name, the path and a fixel container string, temp_sibling
 * names a hidden temporary beside a target, and write_dataset writes a small dataset as a ZVF
 * archive or directory. The write tests run in a per-process scratch directory and compare
 * directory listings after each call, which shows that refused, failed and overwriting writes
 * leave only the intended entries. Error messages are compared as whole strings, so any change of
 * wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <unistd.h>

#include "core/export/output_format.hpp"
#include "core/export/safe_write.hpp"
#include "zvf/builder.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

// Two masked voxels on a 1 x 1 x 2 grid with an identity affine and a single fixel direction; the
// offsets hold one entry more than the masked voxel count.
zvf::ZvfDataset small_dataset() {
  zvf::ZvfBuilder b({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, {1, 1, 2}, {1, 1});
  b.directions = {{1, 0, 0}};
  b.offsets = {0, 1, 1};
  return *std::move(b).finalize();
}

// Scratch directory that lives for one test; entries lists the names of direct children only, in a
// sorted set, so comparisons ignore iteration order.
struct Scratch {
  fs::path dir;
  explicit Scratch(const char* name) {
    // The process id in the name keeps concurrent test processes from sharing a directory.
    dir = fs::temp_directory_path() / (std::string("vistrel_export_") + name + "_" + std::to_string(::getpid()));
    // Leftovers of an earlier run that did not reach the destructor are removed, so they cannot
    // show up in the listings.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::set<std::string> entries(const fs::path& d) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
};

// Reads the whole file as raw bytes, so two archives can be compared byte for byte.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

// Matching ignores case, reads only the last path component (a trailing slash is allowed), and
// knows two-part extensions such as .fib.gz and .nii.gz, while a bare .gz, no extension, ".." or
// "/" give no format. "a.zvf/.." is refused, so the extension of a parent component is never used.
TEST(OutputFormat, InferFromExtension) {
  using K = OutputFormat::Kind;
  struct Case { const char* path; std::optional<K> want; };
  const Case cases[] = {{"sub.FIB.GZ", K::DsiStudioFibGz}, {"out/sub.mif.gz", K::MrtrixShImage},
                        {"sub.NII", K::MrtrixShImage},      {"sub.nii.gz", K::MrtrixShImage},
                        {"a/b/sub.zvf", K::ZvfArchive},     {"sub.fz", K::DsiStudioFz},
                        {"x.PAM5", K::DipyPam5},            {"sub.mif", K::MrtrixShImage},
                        {"out/x.zvf/", K::ZvfArchive},      {"sub.h5", std::nullopt},
                        {"sub", std::nullopt},              {"sub.gz", std::nullopt},
                        {"", std::nullopt},                 {"..", std::nullopt},
                        {"/", std::nullopt},                {"a.zvf/..", std::nullopt}};
  for (const auto& c : cases) {
    auto f = OutputFormat::infer(c.path);
    // For the cases without a format, only the absence is checked; the kind is compared only when
    // both sides hold a value.
    EXPECT_EQ(f.has_value(), c.want.has_value()) << c.path;
    if (f && c.want) {
      EXPECT_EQ(f->kind, *c.want) << c.path;
    }
  }
}

// Every format name must round-trip through name(); names are case-sensitive, and the container
// string is checked before the name.
TEST(OutputFormat, NamesAndResolution) {
  using K = OutputFormat::Kind;
  for (const char* n : {"zvf-archive", "zvf-directory", "dsistudio-fz", "dsistudio-fibgz", "dipy-pam5",
                        "mrtrix-sh-image", "mrtrix-fixel-dir"}) {
    // The container passed here matters only for the fixel directory, whose container is checked
    // below.
    auto f = OutputFormat::from_name(n, FixelContainer::Mif);
    ASSERT_TRUE(f.has_value()) << n;
    EXPECT_EQ(f->name(), n);
  }
  EXPECT_EQ(OutputFormat::from_name("mrtrix-fixel-dir", FixelContainer::Mif)->container, FixelContainer::Mif);
  EXPECT_EQ(OutputFormat::from_name("ZVF-ARCHIVE", FixelContainer::Nifti).error().display(),
            "unknown output format \"ZVF-ARCHIVE\"; expected one of zvf-archive, zvf-directory, dsistudio-fz, "
            "dsistudio-fibgz, dipy-pam5, mrtrix-sh-image, mrtrix-fixel-dir");
  // The container string is case-sensitive: "MIF" is refused even though the path alone would
  // resolve.
  EXPECT_EQ(resolve_format("x.zvf", std::nullopt, "MIF").error().display(),
            "fixel_container must be 'nifti' or 'mif', got \"MIF\"");
  // The container is checked before the name.
  EXPECT_EQ(resolve_format("x.zvf", "nope", "x\"y").error().display(),
            "fixel_container must be 'nifti' or 'mif', got \"x\\\"y\"");
  // A path without a known extension and with no name given cannot be resolved.
  EXPECT_EQ(resolve_format("out/dir", std::nullopt, "nifti").error().display(),
            "cannot infer the output format from \"out/dir\"; use a .zvf, .fz, .fib.gz, .pam5, .mif(.gz) or "
            ".nii(.gz) extension, or pass format= (e.g. 'zvf-directory' or 'mrtrix-fixel-dir')");
  EXPECT_EQ(resolve_format("x.zvf", "zvf-directory", "nifti")->kind, K::ZvfDirectory);  // the name wins
  // Without a name, the extension decides the kind.
  EXPECT_EQ(resolve_format("x.fz", std::nullopt, "mif")->kind, K::DsiStudioFz);
  // The fixel directory has no extension of its own, so it can only be chosen by name; the
  // container string is kept on the result.
  auto fixel = resolve_format("fixels", "mrtrix-fixel-dir", "mif");
  EXPECT_EQ(fixel->kind, K::MrtrixFixelDir);
  EXPECT_EQ(fixel->container, FixelContainer::Mif);
  // stage() is the prefix that wraps writer errors, as the failure test shows with "ZVF archive
  // write: ...".
  EXPECT_EQ(OutputFormat{K::ZvfArchive}.stage(), "ZVF archive write");
  EXPECT_EQ(OutputFormat{K::DsiStudioFibGz}.stage(), "DSI Studio write");
}

// The temporary stays in the target's directory and starts with a dot, followed by the stem,
// ".tmp.<pid>.<number>", and then the extension chain (".fib.gz" stays last). A name that already
// starts with a dot keeps its whole name before the suffix, and dots in a parent directory such as
// "a.b" are not taken as an extension.
TEST(SafeWrite, TempSiblingNames) {
  const std::string pid = std::to_string(::getpid());
  struct Case { const char* path; const char* re; };
  const Case cases[] = {{"out/sub.fib.gz", "out/\\.sub\\.tmp\\.PID\\.[0-9]+\\.fib\\.gz"},
                        {"result", "\\.result\\.tmp\\.PID\\.[0-9]+"},
                        {"d/.hidden.zvf", "d/\\.\\.hidden\\.zvf\\.tmp\\.PID\\.[0-9]+"},
                        {"a.b/c", "a\\.b/\\.c\\.tmp\\.PID\\.[0-9]+"}};
  for (const auto& c : cases) {
    // The PID placeholder becomes this process's id before the regex is built, so each pattern
    // matches exactly.
    const std::string re = std::regex_replace(c.re, std::regex("PID"), pid);
    const std::string got = temp_sibling(c.path).string();
    EXPECT_TRUE(std::regex_match(got, std::regex(re))) << got;
  }
  // An empty path falls back to the name "out" with no directory part.
  EXPECT_TRUE(std::regex_match(temp_sibling("").string(), std::regex("\\.out\\.tmp\\.[0-9]+\\.[0-9]+")));
  // The offset skips ".result.tmp.<pid>."; with pid 4242 that is 1 + 11 + 5 = 17 characters, which
  // leaves only the trailing number.
  const std::string nanos = temp_sibling("result").string().substr(("result.tmp." + pid + ".").size() + 1);
  // The trailing number stays below 1 000 000 000.
  EXPECT_LT(std::stoull(nanos), 1000000000ULL);
}

// Missing parents are created, an existing target is refused unless overwrite is set, and every
// call leaves only the target in its directory.
TEST(SafeWrite, ArchiveAndDirectoryWritesLeaveNoTemporaries) {
  Scratch s("formats");
  const auto d = small_dataset();
  const fs::path zvf = s.dir / "sub" / "deeper" / "x.zvf";  // parents are created
  ASSERT_TRUE(write_dataset(d, zvf, {OutputFormat::Kind::ZvfArchive}, false).has_value());
  // Only x.zvf is present, so the temporary sibling was renamed or removed.
  EXPECT_EQ(s.entries(zvf.parent_path()), (std::set<std::string>{"x.zvf"}));
  const std::string first = read(zvf);

  // Refused: the target stays as it is and nothing else appears.
  auto refused = write_dataset(d, zvf, {OutputFormat::Kind::ZvfArchive}, false);
  ASSERT_FALSE(refused.has_value());
  // The refusal names the full target path.
  EXPECT_EQ(refused.error().display(),
            "refusing to overwrite existing " + zvf.string() + " — pass --overwrite to replace");
  EXPECT_EQ(read(zvf), first);
  EXPECT_EQ(s.entries(zvf.parent_path()), (std::set<std::string>{"x.zvf"}));
  // A refusal creates no directories either.
  ASSERT_FALSE(write_dataset(d, s.dir / "sub", {OutputFormat::Kind::ZvfDirectory}, false).has_value());

  // With overwrite, the same dataset gives byte-identical output, and again no temporary is left
  // behind.
  ASSERT_TRUE(write_dataset(d, zvf, {OutputFormat::Kind::ZvfArchive}, true).has_value());
  EXPECT_EQ(read(zvf), first);
  EXPECT_EQ(s.entries(zvf.parent_path()), (std::set<std::string>{"x.zvf"}));

  // Directory output replaces an existing tree (and an existing file).
  const fs::path dir = s.dir / "tree";
  // The old subdirectory must be gone after the write, which the exact listing of the four layout
  // files shows.
  fs::create_directories(dir / "old");
  ASSERT_TRUE(write_dataset(d, dir, {OutputFormat::Kind::ZvfDirectory}, true).has_value());
  EXPECT_EQ(s.entries(dir), (std::set<std::string>{"header.json", "mask.uint8", "offsets.uint32", "directions.3.float32"}));
  // A plain file at the target is replaced by a directory.
  std::ofstream(s.dir / "plainfile") << "x";
  ASSERT_TRUE(write_dataset(d, s.dir / "plainfile", {OutputFormat::Kind::ZvfDirectory}, true).has_value());
  EXPECT_TRUE(fs::is_directory(s.dir / "plainfile"));
  // Only the three targets remain at the top level, so none of the writes left a temporary there.
  EXPECT_EQ(s.entries(s.dir), (std::set<std::string>{"sub", "tree", "plainfile"}));
}

// A writer error carries the stage prefix and leaves nothing new behind; with overwrite, the old
// target survives; formats without a writer fail before any directory is made.
TEST(SafeWrite, FailedWritesCleanUpAndWrapTheStage) {
  Scratch s("failures");
  auto d = small_dataset();
  // An empty one-column array whose name climbs out of its folder makes every write of this
  // dataset fail.
  d.dpf_arrays["../evil"] = zvf::DataArray({}, 1, zvf::DType::Float32);
  auto r = write_dataset(d, s.dir / "x.zvf", {OutputFormat::Kind::ZvfArchive}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "ZVF archive write: invalid argument: array or group name '../evil' is not a safe relative path");
  r = write_dataset(d, s.dir / "tree", {OutputFormat::Kind::ZvfDirectory}, false);
  ASSERT_FALSE(r.has_value());
  // rfind at position 0 tests only for the prefix, since the rest of the message is not fixed
  // here.
  EXPECT_EQ(r.error().display().rfind("ZVF directory write: invalid argument:", 0), 0u);
  // Neither target nor any temporary or directory exists after the two failures.
  EXPECT_TRUE(s.entries(s.dir).empty());

  // With overwrite, a failing writer leaves the existing target untouched.
  std::ofstream(s.dir / "keep.zvf") << "old content";
  fs::create_directories(s.dir / "keep_tree");
  std::ofstream(s.dir / "keep_tree" / "header.json") << "{}";
  ASSERT_FALSE(write_dataset(d, s.dir / "keep.zvf", {OutputFormat::Kind::ZvfArchive}, true).has_value());
  ASSERT_FALSE(write_dataset(d, s.dir / "keep_tree", {OutputFormat::Kind::ZvfDirectory}, true).has_value());
  EXPECT_EQ(read(s.dir / "keep.zvf"), "old content");
  EXPECT_EQ(read(s.dir / "keep_tree" / "header.json"), "{}");
  // The listing is unchanged, so the failed overwrites also left no temporaries.
  EXPECT_EQ(s.entries(s.dir), (std::set<std::string>{"keep.zvf", "keep_tree"}));
  // Both are removed so that the emptiness check after the loop covers only the formats without a
  // writer.
  fs::remove(s.dir / "keep.zvf");
  fs::remove_all(s.dir / "keep_tree");

  // Formats whose writers are not built yet are refused before anything is created.
  for (auto k : {OutputFormat::Kind::MrtrixShImage, OutputFormat::Kind::MrtrixFixelDir}) {
    // The parent "new" does not exist; the final check shows that it was never created.
    auto u = write_dataset(small_dataset(), s.dir / "new" / "x", {k}, false);
    ASSERT_FALSE(u.has_value());
    EXPECT_NE(u.error().display().find("is not available in this build"), std::string::npos);
  }
  EXPECT_TRUE(s.entries(s.dir).empty());
}
