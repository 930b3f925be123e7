// SPDX-License-Identifier: MIT
// Transfers, queue calls and the acknowledge exchange against the scriptable fake device: the
// paths a real device rarely takes (transfers reported in progress, failed waits, line errors),
// what reaches the platform, and what a port that is not open gets.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "port_table.h"
#include "serlink.h"
#include "support/fake_serial.h"

namespace fake = serlink::fake;
using namespace serlink::os;  // DCB, DWORD, NOPARITY, ... as the platform names them

namespace {

constexpr int kPort = 4;
// kPath is the name under which the fake keeps the device that COM_Open(kPort) opens, so
// fake::device(kPath) reaches the same device the library reads from and writes to.
const char* const kPath = "\\\\?\\COM4";

class TransfersFake : public ::testing::Test {
 protected:
  // Runs before each test: it resets the fake and puts a default entry in every table slot, so no
  // port is left open from an earlier test.
  void SetUp() override {
    fake::reset();
    for (int p = 0; p < serlink::kPortCount; ++p) *serlink::port_entry(p) = serlink::PortEntry{};
  }

  // Opens the port at 9600 8N1 and then clears the recorded calls, so a test's recorded calls
  // begin with its own; the tests that compare whole call lists depend on this. A failing ASSERT
  // here ends only this helper, and the test goes on.
  static void open_port(int port = kPort) {
    DCB_Clear(port);
    COM_Initialize(port, 9600, 8, 'N', 1, 3000);
    ASSERT_EQ(COM_Open(port), 1);
    fake::clear_calls();
  }

  // The handle the table holds for the port, which is compared with the handle each recorded call
  // carries.
  static HANDLE handle(int port = kPort) { return serlink::port_entry(port)->handle; }

  // Keeps the recorded calls with this name in the order they were made.
  static std::vector<fake::Call> calls_of(const std::string& name) {
    std::vector<fake::Call> out;
    for (const fake::Call& c : fake::calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
};

// ---- Transfers the system reports as still in progress --------------------------------------

fake::Step failed(DWORD error, std::optional<DWORD> transferred = std::nullopt) {
  // A step whose call fails with error. When transferred is set, it is the count the failure still
  // reports, and the failed-wait cases use it to show that count is ignored.
  fake::Step s;
  s.ok = false;
  s.last_error = error;
  s.transferred = transferred;
  return s;
}

// A step that succeeds and reports transferred bytes.
fake::Step finished(DWORD transferred) {
  fake::Step s;
  s.transferred = transferred;
  return s;
}

// One scripted path of a transfer. The start call fails with start_error, and then each entry of
// waits answers one GetOverlappedResult in turn.
struct PendingCase {
  const char* name;
  DWORD start_error;                 // what ReadFile/WriteFile fail with
  std::vector<fake::Step> waits;     // GetOverlappedResult outcomes, in order
  std::optional<DWORD> line_errors;  // ClearCommError's error word after a failed wait
  // count is the byte count asked of COM_Read or COM_Write, and want is their expected result. It
  // is 1 only when at least count bytes finished: 5 of 5 and 6 of 5 give 1, and 4 of 5 gives 0.
  std::uint32_t count;
  std::uint8_t want;
};
// Makes gtest show the case by its name instead of dumping its bytes.
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

// A start error other than ERROR_IO_PENDING or ERROR_IO_INCOMPLETE leads to no wait at all, as the
// two cases with empty waits expect. ERROR_IO_INCOMPLETE from a wait means waiting again: three of
// them and then finished(5) make four waits and a result of 1.
const PendingCase kPendingCases[] = {
    {"PendingThenAll", ERROR_IO_PENDING, {finished(5)}, std::nullopt, 5, 1},
    {"PendingThenShort", ERROR_IO_PENDING, {finished(4)}, std::nullopt, 5, 0},
    {"PendingThenMore", ERROR_IO_PENDING, {finished(6)}, std::nullopt, 5, 1},
    {"IncompleteWaitsAgainUntilDone", ERROR_IO_PENDING,
     {failed(ERROR_IO_INCOMPLETE), failed(ERROR_IO_INCOMPLETE), failed(ERROR_IO_INCOMPLETE),
      finished(5)},
     std::nullopt, 5, 1},
    {"IncompleteAtTheStartWaitsToo", ERROR_IO_INCOMPLETE, {finished(5)}, std::nullopt, 5, 1},
    // A failed wait counts nothing, whatever it reported: only a zero count can then succeed,
    // and only without a line error.
    {"WaitFailsWithLineError", ERROR_IO_PENDING, {failed(ERROR_GEN_FAILURE, 5)}, CE_FRAME, 0, 0},
    {"WaitFailsWithoutLineError", ERROR_IO_PENDING, {failed(ERROR_GEN_FAILURE, 5)}, 0, 0, 1},
    {"WaitFailsCountsNothing", ERROR_IO_PENDING, {failed(ERROR_GEN_FAILURE, 5)}, 0, 5, 0},
    {"OtherErrorDoesNotWait", ERROR_GEN_FAILURE, {}, std::nullopt, 5, 0},
    {"TimeoutErrorDoesNotWait", ERROR_SEM_TIMEOUT, {}, std::nullopt, 0, 0},
};

// Each PendingCase runs once as a read and once as a write.
enum class Direction { Read, Write };
void PrintTo(Direction d, std::ostream* os) { *os << (d == Direction::Read ? "read" : "write"); }

class PendingTransfer
    : public TransfersFake,
      public ::testing::WithParamInterface<std::tuple<Direction, PendingCase>> {};

TEST_P(PendingTransfer, WaitsOnItsOwnRecordAndJudgesTheCount) {
  const auto [dir, c] = GetParam();
  const bool reading = dir == Direction::Read;
  open_port();
  const std::string start = reading ? "ReadFile" : "WriteFile";
  // Steps queue per call name, so the start failure comes first and each wait answers the next
  // GetOverlappedResult in order.
  fake::script(start, failed(c.start_error));
  for (const fake::Step& w : c.waits) fake::script("GetOverlappedResult", w);
  // A read calls ClearCommError before ReadFile, so this default step takes that first call. The
  // line_errors step then lands on the second ClearCommError, the one made after a failed wait.
  if (reading) fake::script("ClearCommError", fake::Step{});  // the one before the read
  if (c.line_errors) {
    fake::Step clear;
    clear.errors = *c.line_errors;
    fake::script("ClearCommError", clear);
  }

  std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t got =
      reading ? COM_Read(kPort, buffer, c.count) : COM_Write(kPort, buffer, c.count);
  EXPECT_EQ(got, c.want);

  serlink::PortEntry& e = *serlink::port_entry(kPort);
  // A transfer must use its own port's record, read_ov for reads and write_ov for writes, both
  // when it starts and for every wait.
  const OVERLAPPED* own = reading ? &e.read_ov : &e.write_ov;
  ASSERT_EQ(calls_of(start).size(), 1u);
  EXPECT_EQ(calls_of(start)[0].overlapped, own);
  const auto waits = calls_of("GetOverlappedResult");
  ASSERT_EQ(waits.size(), c.waits.size());
  for (const fake::Call& w : waits) {
    EXPECT_EQ(w.handle, handle());
    EXPECT_EQ(w.overlapped, own);
    EXPECT_EQ(w.args, std::vector<std::uint64_t>{TRUE}) << "waits until done";
  }
  const std::size_t clears_before = reading ? 1 : 0;
  EXPECT_EQ(calls_of("ClearCommError").size(), clears_before + (c.line_errors ? 1 : 0));
  if (c.line_errors) {
    EXPECT_EQ(fake::call_names().back(), "ClearCommError");
  }
}

// Combine runs the 10 cases in both directions, giving 20 tests named like Read_PendingThenAll.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendingTransfer,
    ::testing::Combine(::testing::Values(Direction::Read, Direction::Write),
                       ::testing::ValuesIn(kPendingCases)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Direction::Read ? "Read_" : "Write_") +
             std::get<1>(info.param).name;
    });

TEST_F(TransfersFake, ReadClearsLineErrorsFirstAndReportsAShortRead) {
  open_port();
  // Three bytes are waiting, and 5 are asked for. The read returns 0 but still leaves the three
  // bytes at the start of the buffer, and the rest keeps its 0xEE.
  fake::device(kPath).incoming = {0x41, 0x42, 0x43};
  std::uint8_t buffer[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(COM_Read(kPort, buffer, 5), 0);
  EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"ClearCommError", "ReadFile"}));
  EXPECT_EQ(fake::calls()[1].args, std::vector<std::uint64_t>{5});
  const std::uint8_t want[5] = {0x41, 0x42, 0x43, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(buffer, want, 5), 0) << "what came lies at the start";

  // With 7 bytes waiting, a read of 5 succeeds. A zero count then succeeds whatever is still
  // queued.
  fake::device(kPath).incoming = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(COM_Read(kPort, buffer, 5), 1);
  EXPECT_EQ(COM_Read(kPort, buffer, 0), 1) << "a zero count succeeds";
}

TEST_F(TransfersFake, WriteHandsOverTheWholeBufferWithNothingBefore) {
  open_port();
  const std::vector<std::uint8_t> data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(COM_Write(kPort, data.data(), 12), 1);
  // Unlike a read, a write makes no ClearCommError call first.
  EXPECT_EQ(fake::call_names(), std::vector<std::string>{"WriteFile"});
  EXPECT_EQ(fake::device(kPath).written, data);

  // The scripted step replaces the device's own answer for the next WriteFile only. The call after
  // it, with count 0, succeeds.
  fake::script("WriteFile", finished(11));  // the system took fewer bytes
  EXPECT_EQ(COM_Write(kPort, data.data(), 12), 0);
  EXPECT_EQ(COM_Write(kPort, data.data(), 0), 1);
}

// ---- The acknowledge exchange ---------------------------------------------------------------

constexpr int kTimeout = -1;  // a read that gets no byte

// Each entry of replies answers one ReadFile, and kTimeout gives a read with no byte. reads and
// resent are the expected ReadFile and WriteFile counts, and first_reply_byte is what reply[0]
// ends with.
struct AckCase {
  const char* name;
  std::vector<int> replies;  // what each read gets
  std::uint8_t want;
  std::size_t reads;
  std::size_t resent;
  std::uint8_t first_reply_byte;
};
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

// At most three reads are made. Each byte other than 0x06, 0x00 included, is followed by one
// resend of the whole frame, even after the third read, as ThreeWrongBytes shows with 3 reads and
// 3 resends. A read with no byte sends nothing. NakNakTimeout therefore makes 3 reads and 2
// resends, and reply[0] ends at 0.
const AckCase kAckCases[] = {
    {"AckFirst", {0x06}, 1, 1, 0, 0x06},
    {"NakThenAck", {0x15, 0x06}, 1, 2, 1, 0x06},
    {"ThreeWrongBytes", {0x15, 0x41, 0x07}, 0, 3, 3, 0x07},
    {"ThreeTimeouts", {kTimeout, kTimeout, kTimeout}, 0, 3, 0, 0x00},
    {"TimeoutNakAck", {kTimeout, 0x15, 0x06}, 1, 3, 1, 0x06},
    {"NakNakTimeout", {0x15, 0x15, kTimeout}, 0, 3, 2, 0x00},
    {"ZeroByteIsNoAck", {0x00, 0x06}, 1, 2, 1, 0x06},
};

class AckExchange : public TransfersFake, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckExchange, ReadsResendsAndLeavesTheLastByte) {
  const AckCase c = GetParam();
  open_port();
  for (int r : c.replies) {
    fake::Step s;
    // A step with no bytes is how a read that times out is scripted.
    if (r != kTimeout) s.bytes = {static_cast<std::uint8_t>(r)};
    fake::script("ReadFile", s);
  }
  const std::vector<std::uint8_t> frame = {0x02, 'H', 'I', 0x03, 0x5A};
  // Six bytes of 0xEE show that ACK_Check clears exactly the first four and writes its reply byte
  // into reply[0].
  std::uint8_t reply[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

  EXPECT_EQ(ACK_Check(kPort, frame.data(), reply, 5), c.want);

  const auto reads = calls_of("ReadFile");
  EXPECT_EQ(reads.size(), c.reads);
  // Every read asks for exactly one byte.
  for (const fake::Call& r : reads) EXPECT_EQ(r.args, std::vector<std::uint64_t>{1});
  const auto writes = calls_of("WriteFile");
  EXPECT_EQ(writes.size(), c.resent);
  for (const fake::Call& w : writes) EXPECT_EQ(w.bytes, frame) << "the whole frame again";
  EXPECT_EQ(reply[0], c.first_reply_byte);
  EXPECT_EQ(reply[1] | reply[2] | reply[3], 0) << "the first 4 bytes are cleared";
  EXPECT_EQ(reply[4], 0xEE) << "nothing beyond them";
  EXPECT_EQ(reply[5], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Cases, AckExchange, ::testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransfersFake, AckResendIgnoresAFailedWrite) {
  open_port();
  for (int r : {0x15, 0x15, 0x06}) {
    fake::Step s;
    s.bytes = {static_cast<std::uint8_t>(r)};
    fake::script("ReadFile", s);
  }
  // The resends fail here, yet ACK_Check keeps reading. The third reply still gives 1, after two
  // attempted writes.
  fake::fail("WriteFile", 0);
  const std::uint8_t frame[2] = {0xA5, 0x5A};
  std::uint8_t reply[4];
  EXPECT_EQ(ACK_Check(kPort, frame, reply, 2), 1);
  EXPECT_EQ(fake::count("WriteFile"), 2u);
}

// ---- Queue calls: results passed through ----------------------------------------------------

struct QueueCase {
  // arrange scripts the fake after the port is open. call is the library function under test, and
  // its result is widened to int64 so that results of different types compare. platform_call and
  // args describe the single platform call expected.
  const char* name;
  std::function<void()> arrange;
  std::function<std::int64_t(int)> call;
  std::int64_t want;
  const char* platform_call;
  std::vector<std::uint64_t> args;
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

// A ClearCommError step with the given queue counts. Its error word is always CE_OVERRUN, so the
// ClearErrors case shows that SetRxEvent yields 1 even when a line error was present.
fake::Step status(DWORD in_queue, DWORD out_queue, bool ok = true) {
  fake::Step s;
  s.ok = ok;
  s.last_error = ok ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
  s.in_queue = in_queue;
  s.out_queue = out_queue;
  s.errors = CE_OVERRUN;
  return s;
}

// A WaitCommEvent step reporting word as the event mask.
fake::Step events(DWORD word, bool ok = true) {
  fake::Step s;
  s.ok = ok;
  s.last_error = ok ? ERROR_SUCCESS : ERROR_OPERATION_ABORTED;
  s.events = word;
  return s;
}

// With status(7, 3), Get_RxBufferSize yields 7 and Get_TxBufferSize yields 3. WaitRxEvent yields 1
// whenever EV_RXCHAR is among the reported bits, and 0 when it is absent or the call fails.
const QueueCase kQueueCases[] = {
    {"RxClear", [] {}, COM_RxBuffer_Clear, 1, "PurgeComm", {PURGE_RXCLEAR}},
    {"RxClearFails", [] { fake::fail("PurgeComm"); }, COM_RxBuffer_Clear, 0, "PurgeComm",
     {PURGE_RXCLEAR}},
    {"TxClear", [] {}, COM_TxBuffer_Clear, 1, "PurgeComm", {PURGE_TXCLEAR}},
    {"TxClearFails", [] { fake::fail("PurgeComm"); }, COM_TxBuffer_Clear, 0, "PurgeComm",
     {PURGE_TXCLEAR}},
    {"RxSize", [] { fake::script("ClearCommError", status(7, 3)); }, Get_RxBufferSize, 7,
     "ClearCommError", {}},
    {"TxSize", [] { fake::script("ClearCommError", status(7, 3)); }, Get_TxBufferSize, 3,
     "ClearCommError", {}},
    // A failed status call says nothing about the queues, whatever it left in the record.
    {"RxSizeUnknown", [] { fake::script("ClearCommError", status(7, 3, false)); },
     Get_RxBufferSize, 0, "ClearCommError", {}},
    {"TxSizeUnknown", [] { fake::script("ClearCommError", status(7, 3, false)); },
     Get_TxBufferSize, 0, "ClearCommError", {}},
    {"ClearErrors", [] { fake::script("ClearCommError", status(7, 3)); }, SetRxEvent, 1,
     "ClearCommError", {}},
    {"ClearErrorsFails", [] { fake::fail("ClearCommError"); }, SetRxEvent, 0, "ClearCommError",
     {}},
    {"WaitRxChar", [] { fake::script("WaitCommEvent", events(EV_RXCHAR)); }, WaitRxEvent, 1,
     "WaitCommEvent", {}},
    {"WaitRxCharAmongOthers",
     [] { fake::script("WaitCommEvent", events(EV_RXCHAR | EV_ERR | EV_BREAK)); }, WaitRxEvent,
     1, "WaitCommEvent", {}},
    {"WaitOtherEvent", [] { fake::script("WaitCommEvent", events(EV_CTS | EV_TXEMPTY)); },
     WaitRxEvent, 0, "WaitCommEvent", {}},
    {"WaitFails", [] { fake::script("WaitCommEvent", events(EV_RXCHAR, false)); }, WaitRxEvent,
     0, "WaitCommEvent", {}},
};

class QueueCall : public TransfersFake, public ::testing::WithParamInterface<QueueCase> {};

// Exactly one platform call is made, on the port's handle and with no overlapped record.
TEST_P(QueueCall, PassesTheSystemsAnswerThrough) {
  const QueueCase& c = GetParam();
  open_port();
  c.arrange();
  EXPECT_EQ(c.call(kPort), c.want);
  const auto all = fake::calls();
  ASSERT_EQ(all.size(), 1u) << "one platform call";
  EXPECT_EQ(all[0].name, c.platform_call);
  EXPECT_EQ(all[0].handle, handle());
  EXPECT_EQ(all[0].args, c.args);
  EXPECT_EQ(all[0].overlapped, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueCall, ::testing::ValuesIn(kQueueCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransfersFake, QueueSizesFollowTheDevice) {
  open_port();
  // Seven waiting bytes give an input queue of 7, and after a purge the queue is 0.
  fake::device(kPath).incoming = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Get_RxBufferSize(kPort), 7u);
  EXPECT_NE(COM_RxBuffer_Clear(kPort), 0);
  EXPECT_EQ(Get_RxBufferSize(kPort), 0u);
}

// ---- Ports that are not open ----------------------------------------------------------------

struct ClosedCase {
  const char* name;
  // arrange may open and close port 7 itself before returning it.
  std::function<int()> arrange;  // returns the port number to use
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

// Each case covers one way a port can end up not open. It may never have been opened, or it may
// have failed to open: a missing device makes COM_Open return 0, and a refused SetCommState makes
// it return -1. It may have been opened and closed again, or its number may lie outside the table,
// at 201 or at INT_MIN.
const ClosedCase kClosedCases[] = {
    {"NeverOpened", [] { return 7; }},
    {"OpenFailed",
     [] {
       fake::device("\\\\?\\COM7").missing = true;
       EXPECT_EQ(COM_Open(7), 0);
       return 7;
     }},
    {"CommStateRefused",
     [] {
       fake::fail("SetCommState");
       EXPECT_EQ(COM_Open(7), -1);
       return 7;
     }},
    {"Closed",
     [] {
       EXPECT_EQ(COM_Open(7), 1);
       COM_Close(7);
       return 7;
     }},
    {"OutsideTheTable", [] { return 201; }},
    {"Negative", [] { return INT_MIN; }},
};

class ClosedPort : public TransfersFake, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedPort, TransfersMakeNoSystemCallAndTouchNoBuffer) {
  const int port = GetParam().arrange();
  // Clears the calls made by arrange's own open, so that only the transfers' calls are checked.
  fake::clear_calls();
  std::uint8_t buffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(COM_Read(port, buffer, 5), 0);
  // On an open port a zero count succeeds; here even that fails.
  EXPECT_EQ(COM_Read(port, buffer, 0), 0) << "not even a zero count succeeds";
  EXPECT_EQ(COM_Write(port, buffer, 5), 0);
  EXPECT_EQ(COM_Write(port, buffer, 0), 0);
  for (std::uint8_t b : buffer) EXPECT_EQ(b, 0xEE);
  EXPECT_TRUE(fake::calls().empty());

  const std::uint8_t frame[3] = {1, 2, 3};
  EXPECT_EQ(ACK_Check(port, frame, buffer, 3), 0);
  EXPECT_TRUE(fake::calls().empty()) << "three failing reads, nothing sent";
  // Even with every read failing, ACK_Check still clears the first four reply bytes and leaves the
  // fifth alone.
  EXPECT_EQ(buffer[0] | buffer[1] | buffer[2] | buffer[3], 0);
  EXPECT_EQ(buffer[4], 0xEE);
}

TEST_P(ClosedPort, QueueCallsFailAsForANeverOpenedPort) {
  const int port = GetParam().arrange();
  fake::clear_calls();
  EXPECT_EQ(COM_RxBuffer_Clear(port), 0);
  EXPECT_EQ(COM_TxBuffer_Clear(port), 0);
  EXPECT_EQ(Get_RxBufferSize(port), 0u);
  EXPECT_EQ(Get_TxBufferSize(port), 0u);
  EXPECT_EQ(WaitRxEvent(port), 0);
  EXPECT_EQ(SetRxEvent(port), 0);
  // Queue calls may reach the fake, but only with a null handle, and they must fail. No recorded
  // call at all also passes.
  for (const fake::Call& c : fake::calls()) {
    EXPECT_EQ(c.handle, nullptr) << c.name << " got a handle that names no device";
    EXPECT_FALSE(c.ok) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedPort, ::testing::ValuesIn(kClosedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The system hands a closed handle's value to the next object opened. A closed port must not
// reach the device that now holds it.
TEST_F(TransfersFake, ClosedPortNeverReachesTheDeviceNowHoldingItsOldHandle) {
  // With handle reuse on, COM2's open gets the value that COM1's handle had before it was closed.
  fake::reuse_handles();
  open_port(1);
  const HANDLE old_handle = handle(1);
  COM_Close(1);
  open_port(2);
  ASSERT_EQ(handle(2), old_handle) << "the fake reuses handle values";
  fake::device("\\\\?\\COM2").incoming = {1, 2, 3};

  // Every queue call on port 1 must fail without carrying the old value. COM2's three waiting
  // bytes must survive port 1's purge.
  EXPECT_EQ(Get_RxBufferSize(1), 0u);
  EXPECT_EQ(COM_RxBuffer_Clear(1), 0);
  EXPECT_EQ(WaitRxEvent(1), 0);
  EXPECT_EQ(SetRxEvent(1), 0);
  EXPECT_EQ(COM_TxBuffer_Clear(1), 0);
  EXPECT_EQ(Get_TxBufferSize(1), 0u);
  for (const fake::Call& c : fake::calls()) EXPECT_NE(c.handle, old_handle) << c.name;
  EXPECT_EQ(fake::device("\\\\?\\COM2").incoming.size(), 3u);
  EXPECT_EQ(Get_RxBufferSize(2), 3u);
}

}  // namespace
