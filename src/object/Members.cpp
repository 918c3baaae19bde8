/*
 * Builds the dispatch table from Members.inc: each property gives a get entry and, if writable, a
 * put entry, and each method gives one entry. Names are looked up with ASCII case folded, and
 * entries by dispid together with kind. InvokeMember checks the put value's type, prepares string
 * gets, and runs the entry's body under Guarded, which yields the status.
 */
#include "raroredoziri/Members.h"

#include "TextParse.h"
#include "raroredoziri/ErrorInfo.h"

namespace rd {
namespace {

// Throws bad_variant_access on the wrong alternative; InvokeMember checks the type first, so puts
// reach this only with the right one.
template <class T>
const T& Expect(const MemberValue& value) {
  if (const T* held = std::get_if<T>(&value)) return *held;
  throw std::bad_variant_access();
}

// A property becomes two entries with the same name and dispid, the get first and then the put;
// only their kind tells them apart.
#define RD_WIDE_PROP(N, D)                                                                        \
  {#N, MemberKind::Get, D, MemberType::Bstr, [](TScale& s, MemberValue& v) { v = s.get_##N(); }}, \
      {#N, MemberKind::Put, D, MemberType::Bstr,                                                  \
       [](TScale& s, MemberValue& v) { s.put_##N(Expect<std::u16string>(v)); }},
#define RD_ANSI_PROP(N, D) RD_WIDE_PROP(N, D)
#define RD_I4_GET(N, D) \
  {#N, MemberKind::Get, D, MemberType::I4, [](TScale& s, MemberValue& v) { v = s.get_##N(); }},
// The put entry follows the get entry directly, so one line of Members.inc fills two table slots.
#define RD_I4_PROP(N, D)                                  \
  RD_I4_GET(N, D){#N, MemberKind::Put, D, MemberType::I4, \
                  [](TScale& s, MemberValue& v) { s.put_##N(Expect<std::int32_t>(v)); }},
#define RD_I1_GET(N, D) \
  {#N, MemberKind::Get, D, MemberType::I1, [](TScale& s, MemberValue& v) { v = s.get_##N(); }},
#define RD_I1_PROP(N, D)                                  \
  RD_I1_GET(N, D){#N, MemberKind::Put, D, MemberType::I1, \
                  [](TScale& s, MemberValue& v) { s.put_##N(Expect<std::int8_t>(v)); }},
#define RD_METHOD(N, D) \
  {#N, MemberKind::Method, D, MemberType::I4, [](TScale& s, MemberValue& v) { v = s.N(); }},

// A member list longer than kMemberCount does not compile.
const std::array<MemberInfo, kMemberCount> kMembers{{
#include "raroredoziri/Members.inc"
}};

}  // namespace

const std::array<MemberInfo, kMemberCount>& MemberTable() { return kMembers; }

// The first entry whose name matches wins; a get and its put share a dispid, so either gives the
// same answer. Unknown names give -1.
std::int32_t DispidOfName(std::string_view name) {
  for (const MemberInfo& m : kMembers) {
    if (text::EqualsIgnoringCase(m.name, name)) return m.dispid;
  }
  return -1;
}

// The kind is needed because a get and its put share a dispid.
const MemberInfo* FindMember(std::int32_t dispid, MemberKind kind) {
  for (const MemberInfo& m : kMembers) {
    if (m.dispid == dispid && m.kind == kind) return &m;
  }
  return nullptr;
}

std::int32_t InvokeMember(TScale& scale, const MemberInfo& member, MemberValue& value) noexcept {
  if (member.kind == MemberKind::Put) {
    // Each put type must arrive as its own variant alternative: an I4 value sent to an I1 put is
    // refused with a type mismatch, not narrowed.
    const bool typed =
        (member.type == MemberType::I1 && std::holds_alternative<std::int8_t>(value)) ||
        (member.type == MemberType::I4 && std::holds_alternative<std::int32_t>(value)) ||
        (member.type == MemberType::Bstr && std::holds_alternative<std::u16string>(value));
    if (!typed) return kStatusTypeMismatch;
  } else if (member.type == MemberType::Bstr) {
    // A string get starts from an empty string, so whatever the body does not overwrite is empty
    // rather than the caller's input.
    value = std::u16string();
  }
  return Guarded([&] { member.body(scale, value); });
}

}  // namespace rd
