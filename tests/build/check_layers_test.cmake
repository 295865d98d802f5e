# Runs cmake/check_layers.cmake on small trees and checks its verdict.
# Usage: cmake -DROOT=<source dir> -DWORK=<scratch dir> -P check_layers_test.cmake

set(CHECK_SCRIPT check_layers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)

# The layer order.
expect_check(wire_includes_link proto/packet/packet.h "#include \"proto/command/command.h\"" FAIL
             "proto/packet/packet.h (wire) includes proto/command/command.h (link)")
expect_check(util_includes_rpc util/log/log.cpp "#include \"gateway/service/checked.h\"" FAIL
             "util/log/log.cpp (util) includes gateway/service/checked.h (rpc)")
expect_check(devsim_includes_rpc tools/devsim/device.cpp "#include \"service/user/user.pb.h\"" FAIL
             "tools/devsim/device.cpp (link) includes service/user/user.pb.h (rpc)")
expect_check(link_includes_wire proto/command/command.cpp "#include \"proto/packet/packet.h\"" PASS "")

# One service's impl/ is private to it.
expect_check(impl_crossing gateway/service/zone/impl/convert.cpp
             "#include \"gateway/service/card/impl/convert.h\"" FAIL
             "gateway/service/zone/impl/convert.cpp includes gateway/service/card/impl/convert.h")
expect_check(impl_crossing_header gateway/service/user/impl/user.h
             "#include \"gateway/service/tna/impl/convert.h\"" FAIL
             "gateway/service/user/impl/user.h includes gateway/service/tna/impl/convert.h")
expect_check(impl_crossing_deeper gateway/service/rs485/impl/rs485.cpp
             "#include \"gateway/service/device/impl/cap/cap.h\"" FAIL
             "gateway/service/rs485/impl/rs485.cpp includes gateway/service/device/impl/cap/cap.h")
expect_check(own_impl gateway/service/zone/impl/zone.cpp "#include \"gateway/service/zone/impl/convert.h\"" PASS "")
expect_check(shared_folder gateway/service/zone/impl/convert.cpp
             "#include \"gateway/service/convert/card.h\"\n#include \"gateway/service/convert/action.h\"" PASS "")
expect_check(registration gateway/service/service.cpp
             "#include \"gateway/service/card/impl/card.h\"\n#include \"gateway/service/zone/impl/zone.h\"" PASS "")
expect_check(commented_out gateway/service/zone/impl/convert.cpp
             "// #include \"gateway/service/card/impl/convert.h\"" PASS "")

report_checks()
