// Per-thread register caches: fetch on demand, write-back, text forms.
#include <cstring>
#include <functional>
#include <string>
#include <gtest/gtest.h>

#include "fake-target.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/model/regcache.h"

namespace
{

// r0, r1, sp, pc: 8 bytes each; cpsr: 4; v0: 16.  52 bytes in all.
constexpr int regs_hex_len = 2 * 52;

// Fixture with process 10 and two threads: only the second thread, other, gets preset registers.
// Its pc (number 3) is given bytes that read as 0x76543210, and its cpsr (number 4) bytes that
// print as c5000060; main_thread's registers are left as the fake target has them.
class Regcache : public ::testing::Test
{
protected:
  void SetUp () override
  {
    fx.target.add_fake_process (10);
    main_thread = fx.target.add_fake_thread (ptid_t (10, 10));
    other = fx.target.add_fake_thread (ptid_t (10, 11));
    fx.target.set_register (other->id, 3, { 0x10, 0x32, 0x54, 0x76, 0, 0, 0, 0 });
    fx.target.set_register (other->id, 4, { 0xc5, 0, 0, 0x60 });
  }

  // Fetches t's cache and renders it as hex. The buffer is one longer than the 104 digits and
  // prefilled with '?', so the check below proves the terminator lands right after the last digit
  // before it is trimmed off.
  std::string text_of (thread_info *t)
  {
    std::string buf (regs_hex_len + 1, '?');
    registers_to_string (get_thread_regcache (t, 1), buf.data ());
    EXPECT_EQ (buf[regs_hex_len], '\0');
    buf.resize (regs_hex_len);
    return buf;
  }

  fake_target_fixture fx;
  thread_info *main_thread = nullptr;
  thread_info *other = nullptr;
};

TEST_F(Regcache, FetchedOnceWithTheThreadCurrent)
{
  // The second lookup must hand back the same cache without a second fetch. The one fetch must
  // have run with other made current, and main_thread must be current again afterwards.
  regcache *rc = get_thread_regcache (other, 1);
  EXPECT_EQ (get_thread_regcache (other, 1), rc);
  EXPECT_EQ (fx.target.fetch_count, 1);
  EXPECT_EQ (fx.target.fetched_as_current, std::vector<ptid_t> { other->id });
  EXPECT_EQ (current_thread, main_thread);
  EXPECT_EQ (regcache_raw_get_unsigned (rc, 3), 0x76543210u);
  EXPECT_EQ (regcache_read_pc (rc), 0x76543210u);
}

TEST_F(Regcache, WithoutFetchTheCacheIsNotFilled)
{
  // A fetch flag of 0 returns a cache with no valid registers, so register 0 reads as unavailable
  // until something fills it.
  regcache *rc = get_thread_regcache (other, 0);
  EXPECT_EQ (fx.target.fetch_count, 0);
  EXPECT_EQ (rc->registers_valid, 0);
  EXPECT_EQ (rc->get_register_status (0), REG_UNAVAILABLE);
}

TEST_F(Regcache, TextFormAndUnavailableRegisters)
{
  fx.target.make_unavailable (other->id, 1);
  // Each byte is two hex digits, so r1 (bytes 8 to 15) is hex 16 to 31 and shows as sixteen 'x'.
  // pc is hex 48 to 63 with its low byte 10 first, and cpsr starts at hex 64 and is eight digits
  // long.
  std::string text = text_of (other);
  EXPECT_EQ (text.substr (0, 16), "0000000000000000");
  EXPECT_EQ (text.substr (16, 16), std::string (16, 'x'));
  EXPECT_EQ (text.substr (48, 16), "1032547600000000");
  EXPECT_EQ (text.substr (64, 8), "c5000060");

  // Reading an unavailable register as a number yields the block's bytes.
  regcache *rc = get_thread_regcache (other, 1);
  EXPECT_EQ (rc->get_register_status (1), REG_UNAVAILABLE);
  EXPECT_EQ (regcache_raw_get_unsigned (rc, 1), 0u);

  // 16 digits plus the terminator fit the widest 8-byte register; cpsr fills only 8 of them.
  char hex[17];
  collect_register_as_string (rc, 4, hex);
  EXPECT_STREQ (hex, "c5000060");
}

TEST_F(Regcache, TextRoundTripsAndIsWrittenBackBeforeResuming)
{
  // Copying other's text into main_thread's cache changes only the cache. Nothing is stored until
  // invalidation writes the dirty cache back, after which cpsr on the target holds other's bytes.
  std::string text = text_of (other);
  registers_from_string (get_thread_regcache (main_thread, 1), text.c_str ());
  EXPECT_EQ (text_of (main_thread), text);
  EXPECT_EQ (fx.target.store_count, 0);

  regcache_invalidate_thread (main_thread);
  EXPECT_EQ (fx.target.store_count, 1);
  EXPECT_EQ (fx.target.get_register (main_thread->id, 4),
	     (std::vector<vesk_byte> { 0xc5, 0, 0, 0x60 }));
  // Stale now: nothing more to write until it is fetched again.
  regcache_invalidate_thread (main_thread);
  EXPECT_EQ (fx.target.store_count, 1);
  // The count of 3 is other's fetch, main_thread's fetch before the copy, and this refetch after
  // invalidation.
  text_of (main_thread);
  EXPECT_EQ (fx.target.fetch_count, 3);
}

// The same registers with a vector twice as wide, as a description read
// before the thread changed its vector length would lay them out.
const target_desc *
wide_vector_layout ()
{
  // Built once and kept alive by the static, so the returned pointer stays valid across tests. v0
  // is 256 bits, or 32 bytes, which makes the block 68 bytes instead of 52.
  static target_desc_up owned = []
    {
      target_desc_up d = allocate_target_description ();
      tdesc_feature *core = tdesc_create_feature (d.get (), "test.core");
      for (const char *name : { "r0", "r1", "sp", "pc" })
	tdesc_create_reg (core, name, 0, 1, "general", 64, "int");
      tdesc_create_reg (core, "cpsr", 4, 1, "general", 32, "int");
      tdesc_feature *fp = tdesc_create_feature (d.get (), "test.fp");
      tdesc_create_reg (fp, "v0", 5, 1, nullptr, 256, "uint256");
      init_target_desc (d.get (), nullptr);
      return d;
    } ();
  return owned.get ();
}

// In another layout the registers of the same size keep their values and
// the resized one is unavailable; writing in it leaves the resized one.
TEST_F(Regcache, TextInTheLayoutOfAnotherVectorSize)
{
  const target_desc *wide = wide_vector_layout ();
  ASSERT_EQ (wide->registers_size, 52 + 16);
  fx.target.set_register (other->id, 5, std::vector<vesk_byte> (16, 0xab));
  regcache *rc = get_thread_regcache (other, 1);
  std::string own = text_of (other);

  // 2 * 68 = 136 hex digits plus one byte that must end up as the only NUL, which the size check
  // below confirms.
  std::string text (2 * wide->registers_size + 1, '?');
  registers_to_string (rc, text.data (), wide);
  EXPECT_EQ (text.size (), strlen (text.c_str ()) + 1);
  text.resize (2 * wide->registers_size);
  // The first 72 digits are r0 to cpsr, 36 bytes laid out as in the thread's own description. The
  // remaining 64 digits are the 32-byte v0, which cannot be filled from a 16-byte register and so
  // reads as unavailable.
  EXPECT_EQ (text.substr (0, 72), own.substr (0, 72));
  EXPECT_EQ (text.substr (72), std::string (64, 'x'));

  // r0 is rewritten little-endian so it reads as 0x0123456789abcdef, and v0 gets 0x55 bytes. After
  // write-back the target shows the new r0, while v0 and pc keep their earlier values.
  std::string written = text.substr (0, 72) + std::string (64, '5');
  written.replace (0, 16, "efcdab8967452301");
  registers_from_string (rc, written.c_str (), wide);
  regcache_invalidate_thread (other);
  EXPECT_EQ (fx.target.get_register (other->id, 0),
	     (std::vector<vesk_byte> { 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01 }));
  EXPECT_EQ (fx.target.get_register (other->id, 5),
	     std::vector<vesk_byte> (16, 0xab));
  EXPECT_EQ (fx.target.get_register (other->id, 3),
	     (std::vector<vesk_byte> { 0x10, 0x32, 0x54, 0x76, 0, 0, 0, 0 }));
}

// A fetched cache goes back to the thread only when something wrote to it:
// every way of writing counts, and reading or fetching alone does not.
TEST_F(Regcache, WrittenBackOnlyAfterAWrite)
{
  const vesk_byte eight[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
  const struct
  {
    const char *name;
    std::function<void (regcache *)> write;
  } cases[] = {
    { "nothing", nullptr },
    { "supply_register", [&] (regcache *rc) { supply_register (rc, 0, eight); } },
    { "supply_register_zeroed", [] (regcache *rc) { supply_register_zeroed (rc, 1); } },
    { "supply_regblock", [] (regcache *rc) { supply_regblock (rc, nullptr); } },
    { "registers_from_string",
      [] (regcache *rc) { registers_from_string (rc, std::string (regs_hex_len, '0').c_str ()); } },
    { "regcache_write_pc", [] (regcache *rc) { regcache_write_pc (rc, 0x1234); } },
    { "regcache_cpy",
      [this] (regcache *rc) { regcache_cpy (rc, get_thread_regcache (other, 1)); } },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Each iteration starts from a fresh fetch because the previous invalidation dropped the
      // cache. Reading pc first shows that a read alone does not mark the cache for write-back.
      regcache *rc = get_thread_regcache (main_thread, 1);
      regcache_raw_get_unsigned (rc, 3);
      int stores = fx.target.store_count;
      if (c.write)
	c.write (rc);
      regcache_invalidate_thread (main_thread);
      // Only the "nothing" case has a null write, so it alone expects no store.
      EXPECT_EQ (fx.target.store_count, stores + (c.write ? 1 : 0));
    }
}

TEST_F(Regcache, WrongSizedTextsWarnAndDecodeWhatFits)
{
  regcache *rc = get_thread_regcache (other, 1);
  // 104 'a' digits fill the block with 0xaa; dropping one digit leaves 51 whole bytes and a lone
  // digit.
  std::string full (regs_hex_len, 'a');
  std::string shorter = full.substr (0, regs_hex_len - 1);

  testing::internal::CaptureStderr ();
  registers_from_string (rc, shorter.c_str ());
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "veskstub: Wrong sized register packet (expected 104 bytes, got 103)\n");
  // The last byte (the top of v0) was not decoded.
  EXPECT_EQ (rc->registers[50], 0xaa);
  EXPECT_EQ (rc->registers[51], 0x00);

  testing::internal::CaptureStderr ();
  // Four extra digits make 108, and the warning reports that full length. The first 104 digits are
  // decoded, so byte 51 is now set.
  registers_from_string (rc, (full + "bbbb").c_str ());
  EXPECT_NE (testing::internal::GetCapturedStderr ().find ("got 108"),
	     std::string::npos);
  EXPECT_EQ (rc->registers[51], 0xaa);

  // Non-hex digits raise an error rather than a warning.
  EXPECT_THROW (registers_from_string (rc, "zz"), vesk_exception_error);
}

TEST_F(Regcache, RegistersWiderThanEightBytesAreNotIntegers)
{
  regcache *rc = get_thread_regcache (other, 1);
  ULONGEST v;
  try
    {
      // v0 is 16 bytes, so the integer read throws instead of returning; the message is compared
      // verbatim.
      regcache_raw_read_unsigned (rc, 5, &v);
      FAIL ();
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (),
		    "That operation is not available on integers of more than8 bytes.");
    }
}

TEST_F(Regcache, SupplyCollectCompareAndCopy)
{
  // A standalone cache not tied to any thread; sp is register 2 at byte offset 16.
  regcache_up rc = new_register_cache (fake_tdesc ());
  const uint8_t value[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
  supply_register_by_name (rc.get (), "sp", value);
  EXPECT_EQ (rc->get_register_status (2), REG_VALID);
  // raw_compare matches the register's bytes from the given offset onward. Comparing at offset 3
  // therefore succeeds against value+3 and fails against value.
  EXPECT_TRUE (rc->raw_compare (2, value + 3, 3));
  EXPECT_FALSE (rc->raw_compare (2, value, 3));
  uint8_t out[8] = {};
  collect_register_by_name (rc.get (), "sp", out);
  EXPECT_EQ (memcmp (out, value, 8), 0);

  // A null buffer marks sp unavailable and zeroes its bytes, as the check at offset 16 shows.
  supply_register (rc.get (), 2, nullptr);
  EXPECT_EQ (rc->get_register_status (2), REG_UNAVAILABLE);
  EXPECT_EQ (rc->registers[16], 0);

  regcache_up copy = new_register_cache (fake_tdesc ());
  // The block copy fills all 52 bytes. registers_valid is set by hand so the copy can be shown to
  // carry it along with the bytes and statuses.
  supply_regblock (rc.get (), std::vector<uint8_t> (52, 0x5a).data ());
  rc->registers_valid = 1;
  regcache_cpy (copy.get (), rc.get ());
  EXPECT_EQ (copy->registers[51], 0x5a);
  EXPECT_EQ (copy->get_register_status (5), REG_VALID);
  EXPECT_EQ (copy->registers_valid, 1);
  // Copying a cache onto itself, and asking for register 6 (one past the last of the six), both
  // end in assertion failures.
  EXPECT_DEATH (regcache_cpy (copy.get (), copy.get ()), "src != dst");
  EXPECT_DEATH (rc->get_register_status (6), "Assertion");
}

TEST_F(Regcache, ViewOverACallersBlock)
{
  std::vector<uint8_t> block (52, 0);
  block[24] = 0x44;
  regcache view;
  // With a caller's block the cache does not own its storage. Statuses start valid, reads see the
  // block, and supply_register writes through to it, so pc's low byte 0x34 lands at block[24].
  init_register_cache (&view, fake_tdesc (), block.data ());
  EXPECT_EQ (view.registers_owned, 0);
  EXPECT_EQ (view.get_register_status (3), REG_VALID);
  EXPECT_EQ (regcache_raw_get_unsigned (&view, 3), 0x44u);
  uint64_t pc = 0x1234;
  supply_register (&view, 3, &pc);
  EXPECT_EQ (block[24], 0x34);
}

TEST_F(Regcache, RemovingAThreadFreesItsCache)
{
  // Fetching first gives other a cache, so removal has one to free; only the thread's
  // disappearance is checked.
  get_thread_regcache (other, 1);
  remove_thread (other);
  EXPECT_EQ (find_thread_ptid (ptid_t (10, 11)), nullptr);
}

} // namespace
