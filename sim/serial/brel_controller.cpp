/*
 * Plays the controller's end of a serial line: it splits incoming bytes into frames, checks
 * checksum and arguments, updates a simulated state and sends an ACK, followed by a reply line for
 * queries. Injected faults and queued extra lines alter what is sent. Delayed homing replies and
 * periodic position reports come from a clock thread started when first needed. State, queues and
 * faults are shared under mutex_, which is released before bytes are sent or the clock is started
 * or woken, as those helpers lock it themselves.
 */
#include "sim/serial/brel_controller.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <string_view>

namespace {

// The controller's command table, numbered as the library numbers its commands.
constexpr std::array<std::string_view, 68> kCodes = {
    "  ", "AA", "AS", "AR", "MM", "FE", "FD", "JE", "JD", "PE", "PD", "MV", "FH", "GH",
    "ST", "RS", "RP", "RR", "RE", "JN", "ZD", "GA", "GE", "HT", "GL", "LD", "LP", "HD",
    "DV", "DR", "PR", "MR", "DO", "DF", "DL", "SC", "SK", "MS", "MA", "PS", "PA", "AL",
    "AH", "MU", "PT", "NM", "EK", "SD", "ER", "SA", "IA", "HL", "JZ", "PV", "ZR", "MC",
    "FR", "BL", "FK", "RC", "CF", "HS", "ZH", "SF", "GC", "AJ", "JL", "AP"};

// Argument kinds of a layout.
enum class Arg {
  Axis,     // %hu: 0 to 6, or 8 (6 and 8: all axes)
  OneAxis,  // %hu: 0 to 5
  U16,      // %hu within [lo, hi]
  Signed,   // %d
  Label,    // %4s
};

// The bounds are used by U16 alone; the other kinds have fixed ranges in decode().
struct ArgSpec {
  Arg kind;
  long long lo = 0;
  long long hi = 0;
};

struct Layout {
  std::string_view code;
  std::vector<ArgSpec> args;
  bool trailing_blank;  // the layout ends in a blank
  bool query;           // a reply line follows the ACK
};

const std::vector<Layout>& layouts() {
  // Built on the first call and never changed, so pointers from layout_of() stay valid. A code
  // found in kCodes but not here is refused as one the library never sends.
  static const std::vector<Layout> table = {
      {"AA", {{Arg::Axis}, {Arg::U16, 1, 32767}}, true, false},
      {"AS", {{Arg::Axis}, {Arg::U16, 1, 5000}}, true, false},
      {"AR", {{Arg::Axis}, {Arg::U16, 1, 16383}}, true, false},
      {"MM", {{Arg::Axis}, {Arg::U16, 0, 1}}, true, false},
      {"FE", {}, true, false},
      {"FD", {}, true, false},
      {"JE", {{Arg::Axis}}, true, false},
      {"JD", {{Arg::Axis}}, true, false},
      {"PE", {}, true, false},
      {"PD", {}, true, false},
      {"MV", {{Arg::OneAxis}, {Arg::Signed}}, false, false},
      {"FH", {{Arg::OneAxis}}, true, true},
      {"ST", {{Arg::Axis}}, true, false},
      {"RS", {}, true, true},
      {"RP", {}, true, true},
      {"RR", {}, true, true},
      {"RE", {}, true, true},
      {"FK", {{Arg::Label}}, true, false},
      {"RC", {}, true, true},
      {"HS", {{Arg::OneAxis}}, true, true},
      {"ZH", {{Arg::Signed}}, false, true},
      {"GC", {{Arg::OneAxis}}, true, true},
      {"AP", {{Arg::Axis}, {Arg::U16, 0, 255}}, true, false},
  };
  return table;
}

const Layout* layout_of(std::string_view code) {
  for (const Layout& l : layouts()) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

// Checks the text behind the code against the layout; "" when it fits, else what is wrong.
std::string decode(const Layout& layout, std::string_view rest, BrelCommand* cmd) {
  // The position must end exactly at the end of the text. For "AA 0 100 " the rest is " 0 100 ":
  // blank, 0, blank, 100, then the trailing blank. On an error cmd may be partly filled, and
  // on_frame() then drops it.
  std::size_t pos = 0;
  for (const ArgSpec& spec : layout.args) {
    // Exactly one blank is allowed, since from_chars does not skip blanks and a second one fails
    // as "not a number".
    if (pos >= rest.size() || rest[pos] != ' ') return "missing blank before an argument";
    ++pos;
    if (spec.kind == Arg::Label) {
      if (rest.size() < pos + 4) return "label shorter than four characters";
      // Takes four characters whatever they are, so a label may contain blanks.
      cmd->label = std::string(rest.substr(pos, 4));
      pos += 4;
      continue;
    }
    long long value = 0;
    const char* first = rest.data() + pos;
    const char* last = rest.data() + rest.size();
    auto [end, ec] = std::from_chars(first, last, value);
    // A number too large for long long also ends here, because from_chars reports it as an error.
    if (ec != std::errc() || end == first) return "argument is not a number";
    std::string_view token(first, static_cast<std::size_t>(end - first));
    // Writing the value out again catches forms that parse but are not plain, such as "007" or
    // "-0".
    if (token != std::to_string(value)) return "argument not in plain decimal";
    if (spec.kind != Arg::Signed && value < 0) return "negative unsigned argument";
    bool in_range = true;
    switch (spec.kind) {
      case Arg::Axis: in_range = (value >= 0 && value <= 6) || value == 8; break;
      case Arg::OneAxis: in_range = value >= 0 && value <= 5; break;
      case Arg::U16: in_range = value >= spec.lo && value <= spec.hi; break;
      case Arg::Signed: in_range = value >= INT32_MIN && value <= INT32_MAX; break;
      case Arg::Label: break;
    }
    if (!in_range) return "argument " + std::string(token) + " out of range";
    cmd->args.push_back(value);
    pos += token.size();
  }
  if (layout.trailing_blank) {
    if (pos >= rest.size() || rest[pos] != ' ') return "missing trailing blank";
    ++pos;
  }
  if (pos != rest.size()) return "extra bytes behind the arguments";
  return {};
}

// Axes a command for axis `axis` applies to.
std::vector<int> axes_of(long long axis) {
  // The layout has already limited the axis to 0 to 6 or 8, so any other value is a single valid
  // index.
  if (axis == 6 || axis == 8) return {0, 1, 2, 3, 4, 5};
  return {static_cast<int>(axis)};
}

std::string numbers(const char* code, const std::vector<long long>& values, bool trailing) {
  // Each number is preceded by a blank: "RP" with 1 and -2 gives "RP 1 -2". With an empty code the
  // text starts with a blank, which the RC reply relies on.
  std::string text = code;
  for (long long v : values) text += " " + std::to_string(v);
  if (trailing) text += ' ';
  return text;
}

// The reply text cut to its code and first `keep` numbers.
std::string fewer_numbers(const std::string& text, int keep) {
  // Starts at the blank behind a two-letter code. "RS 1 2 3" with keep 2 moves from index 2 to 4
  // to 6 and returns "RS 1 2 " with its blank. If there are too few blanks, the text comes back
  // whole.
  std::size_t pos = 2;
  for (int i = 0; i < keep; ++i) {
    pos = text.find(' ', pos + 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(0, pos + 1);
}

}  // namespace

BrelFault BrelFault::make(BrelFaultKind kind, int frames) {
  BrelFault f;
  f.kind = kind;
  // The number of times the fault applies; a negative number never runs out, and 0 never applies.
  f.frames = frames;
  return f;
}

BrelFault BrelFault::delayed(std::chrono::milliseconds delay, int frames) {
  BrelFault f = make(BrelFaultKind::Delay, frames);
  f.delay = delay;
  return f;
}

BrelFault BrelFault::other_code(const std::string& code, int frames) {
  BrelFault f = make(BrelFaultKind::OtherCode, frames);
  f.code = code;
  return f;
}

BrelFault BrelFault::overlong(int length, int frames) {
  BrelFault f = make(BrelFaultKind::Overlong, frames);
  f.length = length;
  return f;
}

BrelFault BrelFault::fewer_numbers(int keep, int frames) {
  BrelFault f = make(BrelFaultKind::FewerNumbers, frames);
  f.keep = keep;
  // Aimed at the reply line at once, since an ACK has no numbers to cut.
  f.reply = true;
  return f;
}

BrelFault BrelFault::on(const std::string& code) const {
  // Returns a changed copy, so calls can be chained and the original stays as it was.
  BrelFault f = *this;
  f.on_code = code;
  return f;
}

BrelFault BrelFault::in_reply() const {
  BrelFault f = *this;
  f.reply = true;
  return f;
}

BrelController::BrelController() {
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

BrelState BrelController::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void BrelController::set_state(const BrelState& state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A changed period drops the planned report; the clock thread then plans the next one a full
    // new period ahead.
    if (state.reportPeriodNs != state_.reportPeriodNs) next_report_ns_ = 0;
    state_ = state;
  }
  // Outside the block above because run_clock() and wake_clock() lock mutex_ themselves and would
  // deadlock.
  if (state.reportPeriodNs > 0) run_clock();
  wake_clock();
}

void BrelController::inject(const BrelFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void BrelController::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// Goes out at once, past the queues and the fault list.
void BrelController::send_line(const std::string& text) { peer_.send(line(text)); }

void BrelController::send_ahead(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Held until the next command that is not met with silence, then sent in front of its ACK or
  // NAK.
  ahead_.push_back(text);
}

void BrelController::send_before_reply(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Held for the next query that is carried out, and sent between its ACK and its reply.
  before_reply_.push_back(text);
}

void BrelController::send_after_reply(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sent behind the next reply that goes out directly. A silenced reply or a timed FH reply leaves
  // it queued.
  after_reply_.push_back(text);
}

std::string BrelController::position_report(const std::int32_t counts[6]) {
  return numbers("RP", std::vector<long long>(counts, counts + 6), false);
}

std::string BrelController::function_key(int key) { return numbers("RF", {key}, true); }

std::vector<BrelCommand> BrelController::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::string> BrelController::violations() const { return peer_.violations(); }

bool BrelController::wait_commands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false on a timeout. Commands answered with an injected NAK or with silence count too;
  // frames refused by on_frame() do not.
  return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

std::size_t BrelController::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts every frame that ended in LF, including the refused ones.
  return frames_;
}

std::string BrelController::code_of(int number) {
  if (number < 0 || number >= command_count()) return {};
  return std::string(kCodes[static_cast<std::size_t>(number)]);
}

int BrelController::command_count() { return static_cast<int>(kCodes.size()); }

char BrelController::checksum(const std::string& bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  // Keeps the low six bits and adds 0x40, so the result lies in 0x40 to 0x7F and can never be CR
  // or LF. For "RS " the sum is 82 + 83 + 32 = 197, the low six bits are 5, and the character is
  // 0x45, 'E'.
  return static_cast<char>((sum & 0x3F) + 0x40);
}

std::string BrelController::line(const std::string& text) {
  return text + checksum(text) + '\r';
}

void BrelController::reset() {
  peer_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = BrelState{};
    // Drops homing replies not yet due. A clock thread that is already running goes on and simply
    // finds nothing of the old state to send.
    timed_.clear();
    next_report_ns_ = 0;
    faults_.clear();
    ahead_.clear();
    before_reply_.clear();
    after_reply_.clear();
    commands_.clear();
    frames_ = 0;
  }
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

void BrelController::on_bytes(std::string& pending) {
  for (;;) {
    // One call may bring several frames or only part of one. Whole frames are cut off and handled
    // in turn, and an unfinished tail stays in pending for the next call.
    std::size_t lf = pending.find('\n');
    if (lf == std::string::npos) {
      // With its LF such a frame would have at least 81 bytes, more than on_frame() accepts. It is
      // dropped without a NAK.
      if (pending.size() >= 80) {
        peer_.add_violation("frame longer than 80 bytes without LF");
        pending.clear();
      }
      return;
    }
    std::string frame = pending.substr(0, lf + 1);
    pending.erase(0, lf + 1);
    on_frame(frame);
  }
}

// Needs mutex_ held, also while the result is in use, because it points into faults_. The first
// match in order of injection wins, so an unlimited fault hides later ones for the same code and
// line. An empty on_code matches every command.
BrelFault* BrelController::take_fault(const std::string& code, bool reply) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->reply != reply || (!it->on_code.empty() && it->on_code != code)) continue;
    if (it->frames == 0) continue;
    if (it->frames > 0) --it->frames;
    return &*it;
  }
  return nullptr;
}

void BrelController::on_frame(const std::string& frame) {
  // A refused frame gets a violation and this NAK line; it is neither recorded as a command nor
  // carried out.
  const std::string nak = line("\x15");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
  }
  if (frame.size() > 80) {
    peer_.add_violation("frame of " + std::to_string(frame.size()) + " bytes");
    peer_.send(nak);
    return;
  }
  // frame: text, checksum character, LF.
  if (frame.size() < 4) {
    peer_.add_violation("frame too short: " + frame);
    peer_.send(nak);
    return;
  }
  const std::string text = frame.substr(0, frame.size() - 2);
  if (frame[frame.size() - 2] != checksum(text)) {
    peer_.add_violation("bad checksum on " + text);
    peer_.send(nak);
    return;
  }
  BrelCommand cmd;
  cmd.code = text.substr(0, 2);
  cmd.frame = frame;
  const Layout* layout = layout_of(cmd.code);
  std::string wrong;
  if (layout == nullptr) {
    // Tells a code from the controller's table that has no layout here from one that does not
    // exist at all.
    bool known = false;
    for (std::string_view c : kCodes) known = known || c == cmd.code;
    wrong = known ? "command the library never sends: " + cmd.code : "unknown code " + cmd.code;
  } else {
    wrong = decode(*layout, std::string_view(text).substr(2), &cmd);
  }
  if (!wrong.empty()) {
    peer_.add_violation(wrong + " in \"" + text + "\"");
    peer_.send(nak);
    return;
  }
  answer(cmd, layout->query);
}

// Called by answer() with mutex_ held, before reply_of(), so a reply shows the state after the
// command. Arguments are used unchecked because decode() has already limited their number and
// range.
void BrelController::carry_out(const BrelCommand& cmd) {
  BrelState& s = state_;
  const std::string& c = cmd.code;
  const auto& a = cmd.args;
  if (c == "AA" || c == "AS" || c == "AR" || c == "MM" || c == "AP") {
    for (int i : axes_of(a[0])) {
      auto v = static_cast<std::uint16_t>(a[1]);
      if (c == "AA") s.accel[i] = v;
      if (c == "AS") s.ssRate[i] = v;
      if (c == "AR") s.rate[i] = v;
      if (c == "MM") s.mode[i] = v;
      if (c == "AP") s.axisPosReport[i] = static_cast<std::uint8_t>(v);
    }
  } else if (c == "FE" || c == "FD") {
    s.fkeys = c == "FE";
  } else if (c == "JE" || c == "JD") {
    for (int i : axes_of(a[0])) {
      // A stuck axis keeps its joystick setting whichever command comes.
      if (!s.joystickStuck[i]) s.joystick[i] = c == "JE";
    }
  } else if (c == "PE" || c == "PD") {
    s.posReport = c == "PE";
    // The first report comes one period after PE, not at once; 0 means none is planned.
    next_report_ns_ = s.posReport && s.reportPeriodNs > 0 ? sim_clock::now_ns() + s.reportPeriodNs
                                                          : 0;
  } else if (c == "MV") {
    auto axis = static_cast<std::size_t>(a[0]);
    auto counts = static_cast<std::int32_t>(a[1]);
    // Mode 1 takes the counts as a target, otherwise they are added to the position. The position
    // changes immediately, even if the axis reports itself moving for a while.
    s.position[axis] = s.mode[axis] == 1 ? counts : s.position[axis] + counts;
    ++s.moves;
    // A move ends by time if moveNs is set, otherwise by a number of RS polls. With movePolls 2,
    // two polls show 1 and the third shows the end status; 0 ends the move at once. A negative
    // value leaves the status alone.
    if (s.moveNs > 0) {
      s.moveDueNs[axis] = sim_clock::now_ns() + s.moveNs;
      s.busyPolls[axis] = 0;
    } else if (s.movePolls >= 0) {
      s.busyPolls[axis] = s.movePolls;
      if (s.movePolls == 0) {
        s.status[axis] = s.moveEndStatus[axis];
        s.error[axis] = s.moveEndError[axis];
      }
    }
  } else if (c == "ST") {
    for (int i : axes_of(a[0])) {
      ++s.stops[i];
      // Only an axis still moving changes to status 2; an idle one keeps its status, though its
      // stop is counted. The position is not taken back.
      if ((s.movePolls >= 0 && s.busyPolls[i] > 0) || s.moveDueNs[i] != 0) {
        s.busyPolls[i] = 0;
        s.moveDueNs[i] = 0;
        s.status[i] = 2;
      }
    }
  } else if (c == "RS") {
    // Read once, so all six axes are judged at the same moment.
    const std::int64_t now = sim_clock::now_ns();
    for (int i = 0; i < 6; ++i) {
      // A timed move that is due is settled before the status is shown, so this very poll already
      // reports its end.
      if (s.moveDueNs[i] != 0 && now >= s.moveDueNs[i]) {
        s.moveDueNs[i] = 0;
        s.status[i] = s.moveEndStatus[i];
        s.error[i] = s.moveEndError[i];
      }
      if (s.moveDueNs[i] != 0) {
        shown_[i] = 1;
      } else if (s.busyPolls[i] > 0) {
        shown_[i] = 1;
        // The last busy poll still shows 1. The end status is stored now and seen from the next
        // poll on, which is why shown_ is kept apart from status.
        if (--s.busyPolls[i] == 0) {
          s.status[i] = s.moveEndStatus[i];
          s.error[i] = s.moveEndError[i];
        }
      } else {
        // An idle axis with its joystick on shows 6 without losing its stored status.
        shown_[i] = s.joystick[i] ? 6 : s.status[i];
      }
    }
  } else if (c == "FK") {
    s.keyLabel = cmd.label;
  } else if (c == "ZH") {
    s.zHomeTarget = static_cast<std::int32_t>(a[0]);
    ++s.zHomes;
    // An axis number outside 0 to 5 means only the target and the count are recorded.
    if (s.zAxis >= 0 && s.zAxis < 6) s.position[s.zAxis] = s.zHomeTarget;
  }
}

std::string BrelController::reply_of(const BrelCommand& cmd) const {
  const BrelState& s = state_;
  const std::string& c = cmd.code;
  auto six = [](const auto& values, long long last, bool with_last) {
    std::vector<long long> v(std::begin(values), std::end(values));
    if (with_last) v.push_back(last);
    return v;
  };
  // Uses the values carry_out() put in shown_, since the stored status may already have moved on.
  if (c == "RS") return numbers("RS", six(shown_, s.controllerStatus, true), false);
  if (c == "RE") return numbers("RE", six(s.error, s.controllerError, true), false);
  if (c == "RP") return numbers("RP", six(s.position, 0, false), false);
  if (c == "RR") return numbers("RR", {s.fwMajor, s.fwMinor}, true);
  if (c == "RC") {
    return "RC " + s.configName + numbers("", {s.configFirst, s.configSecond}, true);
  }
  // An axis only for GC, HS and FH, whose layouts allow 0 to 5. For ZH the first argument is the
  // target, so this value must not be used as an index there.
  const auto axis = static_cast<std::size_t>(cmd.args.empty() ? 0 : cmd.args[0]);
  if (c == "GC") return numbers("GC", {cmd.args[0], s.axisConfig[axis]}, true);
  if (c == "HS") return numbers("HS", {cmd.args[0], s.homeState[axis]}, true);
  if (c == "FH") {
    // The reply can be made to name another axis, while the result is still that of the axis asked
    // for.
    const long long named = s.fhReplyAxis[axis] >= 0 ? s.fhReplyAxis[axis] : cmd.args[0];
    return numbers("FH", {named, s.homeFound[axis]}, true);
  }
  if (c == "ZH") return numbers("ZH", {s.zHomeError}, true);
  return {};
}

namespace {

// The bytes of one line under a fault (or none).
std::string faulted(const std::string& text, const BrelFault* f) {
  if (f == nullptr) return BrelController::line(text);
  switch (f->kind) {
    case BrelFaultKind::BadChecksum: {
      char sum = BrelController::checksum(text);
      // Flipping the lowest bit always gives a wrong character that is still in the checksum
      // range, for example 'E' becomes 'D'.
      return text + static_cast<char>(sum ^ 1) + '\r';
    }
    case BrelFaultKind::BareAck:
      return "\x06\r";
    case BrelFaultKind::CrLf:
      return BrelController::line(text) + '\n';
    case BrelFaultKind::EmptyLine:
      return "\r" + BrelController::line(text);
    case BrelFaultKind::Garbage:
      // A line with a valid checksum followed by loose bytes without CR, which run into whatever
      // is sent next.
      return BrelController::line("QQ ~#") + "zq&*!x";
    case BrelFaultKind::OtherCode:
      // An ACK is a single character with nothing behind a code to keep, so a blank follows the
      // other code.
      return BrelController::line(f->code + (text.size() > 2 ? text.substr(2) : " "));
    case BrelFaultKind::Overlong:
      return std::string(static_cast<std::size_t>(f->length), 'x') + '\r';
    case BrelFaultKind::FewerNumbers:
      return BrelController::line(fewer_numbers(text, f->keep));
    case BrelFaultKind::Nak:
      return BrelController::line("\x15");
    // Both are dealt with in answer(); if one gets here the line is sent unchanged.
    case BrelFaultKind::Silence:
    case BrelFaultKind::Delay:
      break;
  }
  return BrelController::line(text);
}

}  // namespace

void BrelController::answer(const BrelCommand& cmd, bool query) {
  std::string out;
  bool start_clock = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any fault is applied, so wait_commands() also sees commands that get no
    // answer.
    commands_.push_back(cmd);
    cv_.notify_all();
    BrelFault* ack_fault = take_fault(cmd.code, false);
    // Leaves before carry_out(), so the state does not change and the lines queued in ahead_ wait
    // for the next command.
    if (ack_fault != nullptr && ack_fault->kind == BrelFaultKind::Silence) return;
    if (ack_fault != nullptr && ack_fault->kind == BrelFaultKind::Delay) {
      delay = ack_fault->delay;
      // A delay alters only the timing, so the ACK itself is built as if there were no fault.
      ack_fault = nullptr;
    }
    for (const std::string& own : ahead_) out += line(own);
    ahead_.clear();
    // An injected NAK means the command is not carried out and no reply follows. Other ACK faults
    // spoil only the line; the command still takes effect.
    if (ack_fault != nullptr && ack_fault->kind == BrelFaultKind::Nak) {
      out += line("\x15");
    } else {
      carry_out(cmd);
      out += faulted("\x06", ack_fault);
      if (query) {
        for (const std::string& own : before_reply_) out += line(own);
        before_reply_.clear();
        BrelFault* reply_fault = take_fault(cmd.code, true);
        if (reply_fault == nullptr || reply_fault->kind != BrelFaultKind::Silence) {
          if (reply_fault != nullptr && reply_fault->kind == BrelFaultKind::Delay) {
            // Replaces a delay set on the ACK. ACK and reply leave as one block, so the delay
            // holds back both.
            delay = reply_fault->delay;
            reply_fault = nullptr;
          }
          std::string reply = faulted(reply_of(cmd), reply_fault);
          // With a homing time set, only the ACK goes now. The finished reply, with its fault
          // applied, is kept for the clock thread to send when due.
          if (cmd.code == "FH" && state_.homeNs > 0) {
            timed_.push_back({sim_clock::now_ns() + state_.homeNs, std::move(reply)});
            start_clock = true;
          } else {
            out += reply;
            for (const std::string& own : after_reply_) out += line(own);
            after_reply_.clear();
          }
        }
      }
    }
  }
  if (delay.count() > 0) {
    peer_.send_after(out, delay);
  } else {
    peer_.send(out);
  }
  if (start_clock) run_clock();
  // Needed for PE and PD as well, since they change when the clock thread has to act next.
  wake_clock();
}

void BrelController::kill_switch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    BrelState& s = state_;
    for (int i = 0; i < 6; ++i) {
      // Axes under way get status 3 and error 21, while idle ones keep theirs. The controller's
      // own status and error change in either case.
      if (s.busyPolls[i] > 0 || s.moveDueNs[i] != 0 || s.status[i] == 1) {
        s.busyPolls[i] = 0;
        s.moveDueNs[i] = 0;
        s.status[i] = 3;
        s.error[i] = 21;
      }
    }
    s.controllerStatus = 21;
    s.controllerError = 21;
  }
  send_line(estop());
}

void BrelController::run_clock() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The thread ends only when clock_stop_ is set, so joinable() means it is still running until
  // the destructor joins it.
  if (clock_.joinable() || clock_stop_) return;  // running, or going with the controller
  clock_ = sim_clock::start_thread([this] { clock_loop(); });
}

void BrelController::wake_clock() {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running = clock_.joinable();
  }
  if (running) clock_event_.set();
}

BrelController::~BrelController() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_stop_ = true;
  }
  // Ends a wait that may otherwise last forever. The join comes after mutex_ is released, because
  // the loop needs it to see clock_stop_.
  clock_event_.set();
  if (clock_.joinable()) clock_.join();
}

void BrelController::clock_loop() {
  for (;;) {
    // Bytes that are due are collected under the lock and sent after it is released.
    std::vector<std::string> due;
    std::int64_t wait_ns = sim_clock::event::FOREVER;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (clock_stop_) return;
      const std::int64_t now = sim_clock::now_ns();
      auto until = [&](std::int64_t at) {
        // A time already past counts as 0, and the shortest wait wins. FOREVER is tested
        // separately as the mark for no deadline yet.
        const std::int64_t left = std::max<std::int64_t>(at - now, 0);
        if (wait_ns == sim_clock::event::FOREVER || left < wait_ns) wait_ns = left;
      };
      for (auto it = timed_.begin(); it != timed_.end();) {
        if (it->due_ns <= now) {
          due.push_back(std::move(it->bytes));
          it = timed_.erase(it);
        } else {
          until(it->due_ns);
          ++it;
        }
      }
      BrelState& s = state_;
      if (!s.posReport || s.reportPeriodNs <= 0) {
        next_report_ns_ = 0;
      } else {
        // 0 means not planned yet, as after set_state() with a new period, so the first report is
        // a full period away.
        if (next_report_ns_ == 0) next_report_ns_ = now + s.reportPeriodNs;
        if (now >= next_report_ns_) {
          due.push_back(line(numbers("RP", std::vector<long long>(s.position, s.position + 6),
                                     false)));
          ++s.reportsSent;
          // Counted from now, not from the missed time, so a late wake-up brings no burst of
          // reports. With a period of 100, a report due at 300 but sent at 350 is followed by one
          // at 450.
          next_report_ns_ = now + s.reportPeriodNs;
        }
        until(next_report_ns_);
      }
    }
    for (const std::string& bytes : due) peer_.send(bytes);
    // Returns at the nearest deadline or when wake_clock() or the destructor sets the event; the
    // loop then works everything out afresh.
    clock_event_.wait(wait_ns);
  }
}
