/*
 * Checks the member table that the dual interface is built from. It checks the table's shape:
 * DISPIDs start at 201 with no gaps, each DISPID has one name, each entry has a body, and each put
 * comes right after the get of the same name. It checks the order at fixed landmarks, and lookup
 * by name and by DISPID with kind. Name lookup ignores ASCII case and gives -1 for an unknown or
 * empty name; lookup by DISPID and kind gives null when that kind is absent.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "raroredoziri/Members.h"

namespace rd {
namespace {

// The table's shape, which callers that bind by DISPID or by vtable slot
// rely on: DISPIDs from 201 without gaps, one name each, every member with a
// body, and a property's put right after its get.
TEST(MemberTableTest, DispidsAreContiguousNamedOnceAndPutsFollowGets) {
  const auto& table = MemberTable();
  // The map is sorted by DISPID, so begin and rbegin give the lowest and the highest. Keeping a
  // set of names per DISPID makes a DISPID shared by two names show a size of 2.
  std::map<std::int32_t, std::set<std::string_view>> names_by_dispid;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const MemberInfo& m = table[i];
    names_by_dispid[m.dispid].insert(m.name);
    EXPECT_NE(m.body, nullptr) << m.name;
    if (m.kind == MemberKind::Put) {
      // Guards table[i - 1]: a put at index 0 would have no get before it.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(table[i - 1].kind, MemberKind::Get) << m.name;
      EXPECT_EQ(table[i - 1].name, m.name);
    }
  }
  ASSERT_FALSE(names_by_dispid.empty());
  EXPECT_EQ(names_by_dispid.begin()->first, 201);
  // With no gaps, the highest DISPID minus 201 plus one equals the count of distinct DISPIDs; for
  // DISPIDs 201 to 260 that count is 60.
  EXPECT_EQ(names_by_dispid.rbegin()->first - 201 + 1,
            static_cast<std::int32_t>(names_by_dispid.size()))
      << "a gap in the DISPIDs";
  for (const auto& [dispid, names] : names_by_dispid) EXPECT_EQ(names.size(), 1u) << dispid;
}

// The vtable order of the dual interface, pinned at its landmarks: a
// reordered table breaks early-bound callers.
TEST(MemberTableTest, OrderFollowsTheInterfaceTable) {
  const auto& t = MemberTable();
  ASSERT_EQ(t.size(), 99u);
  struct Expected {
    std::size_t index;
    std::string_view name;
    MemberKind kind;
    std::int32_t dispid;
    MemberType type;
  };
  // The table is in vtable order, not DISPID order: Tare (209) at index 8 comes before Screen
  // (208) at index 10.
  const Expected rows[] = {
      {0, "Connection", MemberKind::Get, 201, MemberType::Bstr},
      {1, "Connection", MemberKind::Put, 201, MemberType::Bstr},
      {2, "OpenConnection", MemberKind::Method, 202, MemberType::I4},
      {5, "Stable", MemberKind::Get, 205, MemberType::I1},
      {8, "Tare", MemberKind::Get, 209, MemberType::I4},
      {9, "Tare", MemberKind::Put, 209, MemberType::I4},
      {10, "Screen", MemberKind::Get, 208, MemberType::I1},
      {11, "Screen", MemberKind::Put, 208, MemberType::I1},
      {22, "GoodsButton1", MemberKind::Get, 215, MemberType::Bstr},
      {83, "OptionFreePrice", MemberKind::Put, 245, MemberType::I1},
      {84, "ReadTare", MemberKind::Method, 246, MemberType::I4},
      {98, "SetScreen", MemberKind::Method, 260, MemberType::I4},
  };
  for (const auto& row : rows) {
    const MemberInfo& m = t[row.index];
    EXPECT_EQ(m.name, row.name) << row.index;
    EXPECT_EQ(m.kind, row.kind) << row.index;
    EXPECT_EQ(m.dispid, row.dispid) << row.index;
    EXPECT_EQ(m.type, row.type) << row.index;
  }
}

TEST(MemberTableTest, NamesResolveCaseInsensitively) {
  EXPECT_EQ(DispidOfName("ReadWeight"), 204);
  EXPECT_EQ(DispidOfName("readweight"), 204);
  EXPECT_EQ(DispidOfName("CONNECTION"), 201);
  EXPECT_EQ(DispidOfName("Weigh"), -1);
  EXPECT_EQ(DispidOfName(""), -1);
  EXPECT_EQ(FindMember(207, MemberKind::Put), nullptr) << "Weight has no put";
  EXPECT_EQ(FindMember(207, MemberKind::Get)->name, "Weight");
  EXPECT_EQ(FindMember(999, MemberKind::Get), nullptr);
}

}  // namespace
}  // namespace rd
