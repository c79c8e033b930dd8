#include "cfi_step.h"

#include <cstdlib>
#include <dwarf.h>

namespace {

constexpr int kReturnAddressColumn = 16;

bool CalleeRegister(const StackFrame& callee, int regno, uint64_t& out) {
  if (regno == kRegRsp) out = callee.sp;
  else if (regno == kRegRbp) out = callee.fp;
  else if (regno >= 0 && regno < kGeneralRegisters && (callee.known >> regno & 1)) out = callee.regs[regno];
  else return false;
  return true;
}

// "Register plus offset" as libdw spells it: DW_OP_bregN or DW_OP_bregx.
bool RegisterPlusOffset(const StackFrame& callee, const Dwarf_Op& op, uint64_t& out) {
  int regno;
  int64_t offset;
  if (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg31) {
    regno = op.atom - DW_OP_breg0;
    offset = static_cast<int64_t>(op.number);
  } else if (op.atom == DW_OP_bregx) {
    regno = static_cast<int>(op.number);
    offset = static_cast<int64_t>(op.number2);
  } else {
    return false;
  }
  if (!CalleeRegister(callee, regno, out)) return false;
  out += static_cast<uint64_t>(offset);
  return true;
}

// The CFA: a register plus an offset, or the word stored there (how signal
// frames name the interrupted stack pointer).
bool Cfa(Dwarf_Frame* row, const StackFrame& callee, const WordReader& read, uint64_t& cfa) {
  Dwarf_Op* ops = nullptr;
  size_t nops = 0;
  if (dwarf_frame_cfa(row, &ops, &nops) != 0 || nops == 0 || nops > 2) return false;
  if (!RegisterPlusOffset(callee, ops[0], cfa)) return false;
  if (nops == 1) return true;
  return ops[1].atom == DW_OP_deref && read(cfa, cfa);
}

enum class Rule { Undefined, Value, Unusable };

// A register's rule as libdw hands it out: undefined, the same value, or
// one of the forms the common rules take - saved at CFA+N (a location, or
// with DW_OP_stack_value the value itself), in another register, or (with
// the CFA pushed first, unused) at a register plus an offset. Any other
// expression is not taken apart here: the register is unusable.
Rule CallerRegister(Dwarf_Frame* row, int regno, uint64_t cfa, const StackFrame& callee, const WordReader& read,
                    uint64_t& out) {
  Dwarf_Op mem[3];
  Dwarf_Op* ops = nullptr;
  size_t nops = 0;
  if (dwarf_frame_register(row, regno, mem, &ops, &nops) != 0) return Rule::Unusable;
  if (nops == 0) {
    // libdw: OPS null for "same value", OPS_MEM for "undefined".
    if (ops != nullptr) return Rule::Undefined;
    return CalleeRegister(callee, regno, out) ? Rule::Value : Rule::Unusable;
  }
  bool isValue = ops[nops - 1].atom == DW_OP_stack_value;
  if (isValue) --nops;
  uint64_t where;
  if (nops >= 1 && ops[0].atom == DW_OP_call_frame_cfa) {
    where = cfa;
    if (nops == 2 && ops[1].atom == DW_OP_plus_uconst) where += ops[1].number;
    else if (nops == 2 && !RegisterPlusOffset(callee, ops[1], where)) return Rule::Unusable;
    else if (nops > 2) return Rule::Unusable;
  } else if (nops != 1 || !RegisterPlusOffset(callee, ops[0], where)) {
    return Rule::Unusable;
  }
  if (isValue) {
    out = where;
    return Rule::Value;
  }
  return read(where, out) ? Rule::Value : Rule::Unusable;
}

StepResult ApplyRow(Dwarf_Frame* row, const StackFrame& callee, const WordReader& read, StackFrame& caller) {
  Dwarf_Addr start = 0, end = 0;
  bool signal = false;
  int returnColumn = dwarf_frame_info(row, &start, &end, &signal);
  if (returnColumn != kReturnAddressColumn) return StepResult::NoRule;
  uint64_t cfa;
  if (!Cfa(row, callee, read, cfa)) return StepResult::NoRule;
  uint64_t ip = 0;
  Rule ra = CallerRegister(row, kReturnAddressColumn, cfa, callee, read, ip);
  // _start and a thread's first frame mark the return address undefined.
  if (ra == Rule::Undefined) return StepResult::Outermost;
  if (ra != Rule::Value) return StepResult::NoRule;
  if (ip == 0) return StepResult::Outermost;
  caller = StackFrame{};
  caller.ip = ip;
  caller.activation = signal;
  caller.sp = cfa;  // unless a rule says otherwise (the ABI's is "CFA")
  for (int regno = 0; regno < kGeneralRegisters; ++regno) {
    uint64_t value;
    if (CallerRegister(row, regno, cfa, callee, read, value) != Rule::Value) continue;
    if (regno == kRegRsp) caller.sp = value;
    else if (regno == kRegRbp) caller.fp = value;
    caller.regs[regno] = value;
    caller.known |= 1u << regno;
  }
  return StepResult::Found;
}

}  // namespace

StepResult CfiStep(Dwfl* dwfl, const StackFrame& callee, const WordReader& read, StackFrame& caller) {
  uint64_t pc = LookupAddress(callee);
  Dwfl_Module* module = dwfl != nullptr ? dwfl_addrmodule(dwfl, pc) : nullptr;
  if (module == nullptr) return StepResult::NoRule;
  // .eh_frame first: every module has it. .debug_frame may come from a
  // separate debug file, so it is asked for only when needed.
  for (int pass = 0; pass < 2; ++pass) {
    Dwarf_Addr bias = 0;
    Dwarf_CFI* cfi = pass == 0 ? dwfl_module_eh_cfi(module, &bias) : dwfl_module_dwarf_cfi(module, &bias);
    Dwarf_Frame* row = nullptr;
    if (cfi == nullptr || dwarf_cfi_addrframe(cfi, pc - bias, &row) != 0) continue;
    StepResult result = ApplyRow(row, callee, read, caller);
    free(row);
    if (result != StepResult::NoRule) return result;
  }
  return StepResult::NoRule;
}
