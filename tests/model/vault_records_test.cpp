/*
 * Tests the decoders for the vault's JSON replies: decodeVaultFile for one record,
 * decodeEnumerateResponse and ListingView for a whole listing, and decodeIngestResponse. Every
 * required field must be present with the right type, unknown keys are skipped, and one bad record
 * throws DecodeError for the whole listing. ListingView reads the same text in place and must
 * agree with the owned decode record for record. Further tests check that parsing stops at the
 * string's size even when spare capacity follows it, and that the shared parser buffers keep
 * concurrent documents apart.
 */
#include "extension/model/vault_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "extension/model/json_fields.hpp"

namespace ostrel {
namespace {

// A complete valid record with no folder key, used as the good neighbour of bad records and as the
// base for edits.
constexpr const char* goodFile =
    R"({"id":"f1","filename":"a.txt","size":12,"modifiedAt":1700000000.5,"residency":"device-only","materialized":true})";

TEST(VaultFileDecode, ReadsEveryField) {
  // The size is exactly INT64_MAX, the largest accepted, and unknown keys such as "extra" are
  // skipped even when they hold nested values.
  auto file = decodeVaultFile(
      R"({"id":"f1","filename":"Résumé.pdf","size":9223372036854775807,"modifiedAt":1700000000.25,)"
      R"("residency":"elsewhere","materialized":false,"folder":"a/b","extra":[1,{"x":null}]})");
  EXPECT_EQ(file.id, "f1");
  EXPECT_EQ(file.filename, "Résumé.pdf");
  EXPECT_EQ(file.size, INT64_MAX);
  EXPECT_DOUBLE_EQ(file.modifiedAt, 1700000000.25);
  EXPECT_EQ(file.residency, "elsewhere");  // not judged against the slugs here
  EXPECT_FALSE(file.materialized);
  EXPECT_EQ(file.folder, "a/b");
}

TEST(VaultFileDecode, FolderNullOrAbsentIsNoFolder) {
  EXPECT_FALSE(decodeVaultFile(goodFile).folder);
  std::string withNull = goodFile;
  // Inserting before the final brace adds the key to the object, giving the same record with an
  // explicit null folder.
  withNull.insert(withNull.size() - 1, R"(,"folder":null)");
  EXPECT_FALSE(decodeVaultFile(withNull).folder);
}

TEST(VaultFileDecode, WholeNumbersWrittenAsDecimalsAreSizes) {
  // 1e3 is a whole number in exponent form and is accepted as 1000, while 1.5 in the rejects table
  // is refused.
  std::string json = R"({"id":"f","filename":"n","size":1e3,"modifiedAt":5,"residency":"r","materialized":true})";
  EXPECT_EQ(decodeVaultFile(json).size, 1000);
}

struct BadRecord {
  const char* name;
  const char* json;
};

class VaultFileRejects : public ::testing::TestWithParam<BadRecord> {};

TEST_P(VaultFileRejects, FailsTheDecode) {
  EXPECT_THROW(decodeVaultFile(GetParam().json), DecodeError);
  // The bad record follows a good one, so the listing must fail on its second element, not only
  // its first.
  std::string listing = std::string(R"({"ok":true,"files":[)") + goodFile + "," + GetParam().json + "]}";
  EXPECT_THROW(decodeEnumerateResponse(listing), DecodeError) << "a bad record fails the whole listing";
  EXPECT_THROW(ListingView{listing}, DecodeError) << "a listing read in place is exactly as strict";
}

// Each case breaks one rule: a non-integer or out-of-range size, a wrong type, a missing or null
// required field, a key in the wrong case, or a record that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, VaultFileRejects,
    ::testing::Values(
        BadRecord{"fractionalSize", R"({"id":"f","filename":"n","size":1.5,"modifiedAt":1,"residency":"r","materialized":true})"},
        BadRecord{"sizePastInt64", R"({"id":"f","filename":"n","size":9223372036854775808,"modifiedAt":1,"residency":"r","materialized":true})"},
        BadRecord{"sizeAsString", R"({"id":"f","filename":"n","size":"12","modifiedAt":1,"residency":"r","materialized":true})"},
        BadRecord{"missingMaterialized", R"({"id":"f","filename":"n","size":1,"modifiedAt":1,"residency":"r"})"},
        BadRecord{"materializedAsNumber", R"({"id":"f","filename":"n","size":1,"modifiedAt":1,"residency":"r","materialized":1})"},
        BadRecord{"nullRequired", R"({"id":null,"filename":"n","size":1,"modifiedAt":1,"residency":"r","materialized":true})"},
        BadRecord{"missingFilename", R"({"id":"f","size":1,"modifiedAt":1,"residency":"r","materialized":true})"},
        BadRecord{"keyInOtherCase", R"({"ID":"f","filename":"n","size":1,"modifiedAt":1,"residency":"r","materialized":true})"},
        BadRecord{"modifiedAtAsString", R"({"id":"f","filename":"n","size":1,"modifiedAt":"now","residency":"r","materialized":true})"},
        BadRecord{"folderAsNumber", R"({"id":"f","filename":"n","size":1,"modifiedAt":1,"residency":"r","materialized":true,"folder":3})"},
        BadRecord{"notAnObject", R"(["f"])"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EnumerateResponseDecode, OkFalseIsStillAListing) {
  // Keys are read in any order, and ok being false does not stop the files from being decoded.
  auto response = decodeEnumerateResponse(std::string(R"({"files":[)") + goodFile + R"(],"ok":false})");
  EXPECT_FALSE(response.ok);
  ASSERT_EQ(response.files.size(), 1u);
  EXPECT_EQ(response.files[0].id, "f1");
  EXPECT_TRUE(decodeEnumerateResponse(R"({"ok":false,"files":[]})").files.empty());
}

TEST(EnumerateResponseDecode, AListingReadInPlaceHoldsTheSameRecords) {
  // The second record has an exponent size, a folder and an extra key, so the in-place view is
  // compared on each of those paths.
  std::string listing = std::string(R"({"ok":false,"files":[)") + goodFile + "," +
                        R"({"id":"f2","filename":"b","size":1e3,"modifiedAt":2,"residency":"x","materialized":false,)"
                        R"("folder":"a/b","more":[1]}]})";
  auto owned = decodeEnumerateResponse(listing);
  ListingView view(listing);
  EXPECT_EQ(view.ok(), owned.ok);
  ASSERT_EQ(view.files().size(), owned.files.size());
  for (std::size_t i = 0; i < owned.files.size(); ++i) {
    const VaultFileView& v = view.files()[i];
    // The view's fields are rebuilt into an owned VaultFile, so the two decodes can be compared
    // with one equality.
    EXPECT_EQ(VaultFile(v.id, v.filename, v.size, v.modifiedAt, v.residency, v.materialized,
                        v.folder ? std::optional<RecordText>(*v.folder) : std::nullopt),
              owned.files[i]);
  }
}

TEST(EnumerateResponseDecode, RejectsBrokenReplies) {
  // Rejected are a missing ok or files, files that are null or an object, a non-boolean ok, empty
  // and non-JSON text, a cut-off array, a bad literal, a top-level array and a string holding the
  // byte \xff, which is never valid UTF-8.
  for (const char* json : {R"({"files":[]})", R"({"ok":true})", R"({"ok":true,"files":null})",
                           R"({"ok":"yes","files":[]})", R"({"ok":true,"files":{}})", "", "not json",
                           R"({"ok":true,"files":[)", R"({"ok":true,"files":[],"junk":tru})", "[]",
                           "{\"ok\":true,\"files\":[],\"bad\":\"\xff\"}"}) {
    EXPECT_THROW(decodeEnumerateResponse(json), DecodeError) << json;
    EXPECT_THROW(ListingView{std::string(json)}, DecodeError) << json;
  }
}

// A reply with room past its end is parsed where it lies: whatever those
// bytes hold is not part of it.
TEST(EnumerateResponseDecode, AReplyParsedInPlaceEndsAtItsSize) {
  std::string reply = std::string(R"({"ok":true,"files":[)") + goodFile + "]}";
  // Cutting the string back after appending leaves quote characters just past its end; the ASSERT
  // confirms the spare room is at least replyPadding.
  std::string roomy = reply + std::string(replyPadding + 16, '"');
  roomy.resize(reply.size());
  ASSERT_GE(roomy.capacity() - roomy.size(), replyPadding);
  EXPECT_EQ(decodeEnumerateResponse(roomy).files, decodeEnumerateResponse(std::string_view(reply)).files);
  // The cut reply lacks its final brace while the bytes past its size are closing braces, so
  // decoding must still fail, which shows those bytes are never read.
  std::string cut = reply.substr(0, reply.size() - 1) + std::string(replyPadding, '}');
  cut.resize(reply.size() - 1);
  EXPECT_THROW(decodeEnumerateResponse(cut), DecodeError) << "the padding never closes a reply";
}

// One set of parser buffers is shared by the process: documents parsed at
// once, on one thread or many, must each keep their own values.
TEST(EnumerateResponseDecode, DocumentsParsedAtOnceKeepTheirOwnValues) {
  auto reply = [](int n) {
    return R"({"ok":true,"files":[{"id":"id-)" + std::to_string(n) +
           R"(","filename":"f","size":1,"modifiedAt":2,"residency":"device-only","materialized":true}]})";
  };
  // outer stays alive while another document is parsed, and its values must not be overwritten by
  // that second parse.
  json::Document outer(reply(1));
  EXPECT_EQ(decodeEnumerateResponse(reply(2)).files.at(0).id, "id-2");
  EXPECT_EQ(outer.object()["files"].at(0)["id"].get_string().value(), "id-1");

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // n is unique across threads; thread 2 at iteration 5 gives 2005, so any value leaked from
        // another parse shows up as a mismatched id.
        int n = t * 1000 + i;
        if (decodeEnumerateResponse(reply(n)).files.at(0).id != "id-" + std::to_string(n)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IngestResponseDecode, OptionalFields) {
  auto bare = decodeIngestResponse(R"({"ok":true})");
  EXPECT_TRUE(bare.ok);
  EXPECT_FALSE(bare.id);
  EXPECT_FALSE(bare.error);
  EXPECT_FALSE(bare.skipped);
  auto full = decodeIngestResponse(R"({"ok":false,"id":"x","error":"no","skipped":"hidden","more":1})");
  EXPECT_EQ(full.id, "x");
  EXPECT_EQ(full.error, "no");
  EXPECT_EQ(full.skipped, "hidden");
  // ok is the one required field, and an id that is not a string fails even though id is optional.
  EXPECT_THROW(decodeIngestResponse(R"({"id":"x"})"), DecodeError);
  EXPECT_THROW(decodeIngestResponse(R"({"ok":true,"id":7})"), DecodeError);
}

}  // namespace
}  // namespace ostrel
