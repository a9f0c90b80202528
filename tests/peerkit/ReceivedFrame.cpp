/*
 * Answers questions about a received frame through its optional parsed message, giving false or a
 * default when the frame did not parse, and wraps two of these as predicates for the recorder's
 * waits.
 */
#include "tests/peerkit/ReceivedFrame.h"

#include "tests/peerkit/Envelope.h"

namespace peerkit {

bool ReceivedFrame::isKind(Kiv::ComDefine::EPackDataType kind) const {
    return message && message->ndatatype() == kind;
}

bool ReceivedFrame::isRequestFor(Kiv::ComDefine::ECmdType cmd) const {
    return isKind(Kiv::ComDefine::PackDataReq) && command() == cmd;
}

bool ReceivedFrame::isAnswerTo(uint32_t seq) const {
    // Any kind other than a request matches, including answers and PackDataErr, as long as nSeqId
    // equals seq.
    return message && message->ndatatype() != Kiv::ComDefine::PackDataReq && message->nseqid() == seq;
}

Kiv::ComDefine::EModuleType ReceivedFrame::module() const {
    return message ? moduleOf(*message) : Kiv::ComDefine::Module_unkonw;
}

Kiv::ComDefine::ECmdType ReceivedFrame::command() const {
    // policy_min stands in for "no command" when the frame did not parse.
    return message ? commandOf(*message) : Kiv::ComDefine::policy_min;
}

std::string ReceivedFrame::commandData() const { return message ? commandDataOf(*message) : std::string(); }

FramePredicate requestFor(Kiv::ComDefine::ECmdType cmd) {
    return [cmd](const ReceivedFrame& frame) { return frame.isRequestFor(cmd); };
}

FramePredicate answerTo(uint32_t seq) {
    return [seq](const ReceivedFrame& frame) { return frame.isAnswerTo(seq); };
}

} // namespace peerkit
