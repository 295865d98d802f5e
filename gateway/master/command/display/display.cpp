// Display settings and what devices show and play: language packs, notices,
// images and sounds.

#include "gateway/master/command/domains.h"

#include "gateway/service/display/impl/display_impl.h"
#include "service/display/display.impl.pb.h"

namespace relvane::gateway::master::command::display {

namespace {

// Each row pairs a method name with the text of its failure. Five operations come as a plain and a
// Multi row; GetConfig, SetConfig and SetConfigMulti come from kConfigRows, so a name from there
// must not be repeated here.
constexpr Row kRows[] = {
    {"UpdateLanguagePack", "Cannot update the language pack"},
    {"UpdateLanguagePackMulti", "Cannot update language pack multi"},
    {"UpdateNotice", "Cannot update the notice message"},
    {"UpdateNoticeMulti", "Cannot update the notice message multi"},
    {"UpdateBackgroundImage", "Cannot update the background image"},
    {"UpdateBackgroundImageMulti", "Cannot update the background image multi"},
    {"UpdateSlideImages", "Cannot update the slide images"},
    {"UpdateSlideImagesMulti", "Cannot update the slide images multi"},
    {"UpdateSound", "Cannot update the sound"},
    {"UpdateSoundMulti", "Cannot update the sound multi"},
};

}  // namespace

// Domains() calls this while the route table is built. The shared configuration rows and the ten
// above make 13 rows bound to one implementation.
Domain GetDomain() {
  return MakeDomain<qnex::display::DisplayCalls>(service::display::impl::GetDisplayImpl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::display
