// Faces: scanning, templates, images, settings and authentication groups.

#include "gateway/master/command/domains.h"

#include "gateway/service/face/impl/face_impl.h"
#include "service/face/face.impl.pb.h"

namespace relvane::gateway::master::command::face {

namespace {

// Adding, deleting and deleting all auth groups each have a Multi row; the other four operations
// have none. A name already in kConfigRows must not come again, since the routes count on keys
// that do not repeat.
constexpr Row kRows[] = {
    {"Scan", "Cannot scan face"},
    {"Extract", "Cannot extract face templates"},
    {"Normalize", "Cannot normalize the unwrapped image"},
    {"GetAuthGroup", "Cannot get auth group"},
    {"AddAuthGroup", "Cannot add auth group"},
    {"AddAuthGroupMulti", "Cannot add auth group multi"},
    {"DeleteAuthGroup", "Cannot delete auth group"},
    {"DeleteAuthGroupMulti", "Cannot delete auth group multi"},
    {"DeleteAllAuthGroup", "Cannot delete all auth group"},
    {"DeleteAllAuthGroupMulti", "Cannot delete all auth group multi"},
};

}  // namespace

Domain GetDomain() {
  // Three shared configuration rows and ten of its own: 13 in all.
  return MakeDomain<qnex::face::FaceCalls>(service::face::impl::GetFaceImpl(), {kConfigRows, kRows});
}

}  // namespace relvane::gateway::master::command::face
