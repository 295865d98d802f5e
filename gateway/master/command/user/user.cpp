// Users and their credentials, access groups and job codes. The multi-device
// operations answer with their single twins' texts. PIN hashes are not
// offered to the master.

#include "gateway/master/command/domains.h"

#include "gateway/service/user/impl/user_impl.h"
#include "service/user/user.impl.pb.h"

namespace relvane::gateway::master::command::user {

namespace {

// The names are the keys and must be unique, while the texts may repeat: Delete and DeleteMulti
// both say "Cannot delete users", so a text alone does not show which form was called. When a text
// changes, change it in both rows of the pair, or the two forms drift apart.
constexpr Row kRows[] = {
    {"GetList", "Cannot get the user list"},
    {"Get", "Cannot get users"},
    {"GetPartial", "Cannot get partial users"},
    {"Delete", "Cannot delete users"},
    {"DeleteMulti", "Cannot delete users"},
    {"DeleteAll", "Cannot delete all users"},
    {"DeleteAllMulti", "Cannot delete all users"},
    {"Enroll", "Cannot enroll users"},
    {"EnrollMulti", "Cannot enroll users"},
    {"Update", "Cannot update users"},
    {"UpdateMulti", "Cannot update users"},
    {"GetCard", "Cannot get card"},
    {"SetCard", "Cannot set card"},
    {"SetCardMulti", "Cannot set card"},
    {"GetFinger", "Cannot get finger"},
    {"SetFinger", "Cannot set finger"},
    {"SetFingerMulti", "Cannot set finger"},
    {"GetFace", "Cannot get face"},
    {"SetFace", "Cannot set face"},
    {"SetFaceMulti", "Cannot set face"},
    {"GetAccessGroup", "Cannot get access group"},
    {"SetAccessGroup", "Cannot set access group"},
    {"SetAccessGroupMulti", "Cannot set access group"},
    {"GetJobCode", "Cannot get job code"},
    {"SetJobCode", "Cannot set job code"},
    {"SetJobCodeMulti", "Cannot set job code"},
    {"GetStatistic", "Cannot get user statistic"},
};

}  // namespace

// No kConfigRows here: the table above is the full set of texts this domain passes, so an
// operation added to the service gets no text until it has a row there.
Domain GetDomain() { return MakeDomain<qnex::user::UserCalls>(service::user::impl::GetUserImpl(), {kRows}); }

}  // namespace relvane::gateway::master::command::user
