# Runs cmake/check_narrowing.cmake on small trees and checks its verdict.
# Usage: cmake -DROOT=<source dir> -DWORK=<scratch dir> -P check_narrowing_test.cmake

set(CHECK_SCRIPT check_narrowing.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)

set(svc gateway/service/newsvc/impl/convert.cpp)
# A service nobody has listed anywhere is checked from its first file on.
expect_check(new_service_static_cast ${svc} "rec.Port = static_cast<std::uint16_t>(c.port());" FAIL
             "gateway/service/newsvc/impl/convert.cpp:1: static_cast<std::uint16_t>")
expect_check(int_cast ${svc} "int n = static_cast<int>(list.size());" FAIL "static_cast<int>")
expect_check(record_enum_cast ${svc} "rec.Mode = static_cast<data::Mode>(c.mode());" FAIL "static_cast<data::Mode>")
expect_check(decltype_cast ${svc} "rec.N = static_cast<decltype(rec.N)>(n);" FAIL "static_cast<decltype(rec.N)>")
expect_check(nested_cast ${svc} "f(static_cast<std::array<int, 2>::value_type>(v));" FAIL "static_cast<std::array<int, 2>::value_type>")
expect_check(c_cast ${svc} "rec.Channel = (std::uint8_t)c.channelid();" FAIL "C cast")
expect_check(c_cast_int ${svc} "x = (int) y;" FAIL "C cast")
expect_check(functional_cast ${svc} "rec.Port = std::uint16_t(c.port());" FAIL "functional cast")
expect_check(functional_int ${svc} "auto n = int(list.size());" FAIL "functional cast")
expect_check(header ${svc}/../convert.h "inline auto F(int v) { return static_cast<std::uint8_t>(v); }" FAIL "static_cast<std::uint8_t>")

# What the check lets through: wide targets, the API's types, widening by
# braces, and casts in comments or texts.
expect_check(wide_targets ${svc} "auto a = static_cast<std::size_t>(n) + static_cast<std::int64_t>(m) + static_cast<long long>(k);" PASS "")
expect_check(api_enum ${svc} "out.set_mode(static_cast<qnex::rs485::Mode>(rec.Mode));" PASS "")
expect_check(pointer ${svc} "auto* p = reinterpret_cast<const std::uint8_t*>(d); auto* q = static_cast<const Base*>(b);" PASS "")
expect_check(braces ${svc} "std::uint32_t port{rec.Port}; auto w = std::uint64_t{v};" PASS "")
expect_check(function_type ${svc} "std::function<int(int)> f; void g(int) const;" PASS "")
expect_check(comment_and_text ${svc} "// static_cast<std::uint8_t>(x) would cut\nauto s = \"(int)x static_cast<int>(y)\";" PASS "")
expect_check(block_comment ${svc} "/* int(x) and\n   static_cast<std::uint8_t>(y) */ int z = 0;" PASS "")
# The two files that check before they narrow.
expect_check(checked_h gateway/service/checked.h "return static_cast<Field>(static_cast<IntegerOf<Field>>(v));" PASS "")
# A directory that is still pending is spared until it leaves the list.
set(spare gateway/service/spared/)
expect_check(pending gateway/service/spared/impl/convert.cpp "rec.N = static_cast<std::uint8_t>(n);" PASS "")
unset(spare)
# Outside the service layer nothing is checked here.
expect_check(other_layer proto/command/x.cpp "p[0] = static_cast<std::uint8_t>(v);" PASS "")

report_checks()
