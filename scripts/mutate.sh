#!/usr/bin/env bash
# What a clean run of the simulator and the unit tests is worth: single-point
# faults put into a scratch copy of the library one at a time, each built and
# run against the simulator's fixed seeds (CI's list) and the unit tests of the
# closest test programs. Prints one table row per fault and the score.
#
#   scripts/mutate.sh [--only 1,4,24.1] [--fresh K] [--keep] [--jobs J]
#
# --only    the faults to try (ids of the table below)
# --fresh K also K fresh seeds per fault (the same K seeds for every fault)
# --keep    leave the scratch tree (printed) for a look
#
# A fault is an edit of one file (a perl substitution). When its pattern no
# longer matches (the code it breaks was rewritten) the row says "does not
# apply" and counts as not tried: write its edit again for the new code. A
# fault of the owed-outage work given as "old:" is one whose old code may still
# be in the tree: when that code is found, the row runs the tree as it is (the
# fault is there) and says "present"; when it is gone, its edit is tried. An
# edit "restore:REF" puts back the file as it was at git REF (the code before
# the fix), which may no longer build with the rest: then write a finer edit.
# Not run in CI (about 2 minutes per fault on two cores).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
only=""
fresh=0
keep=0
jobs=2
while [[ $# -gt 0 ]]; do
  case $1 in
    --only) only=",$2,"; shift 2 ;;
    --fresh) fresh=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "usage: $0 [--only IDS] [--fresh K] [--keep] [--jobs J]" >&2; exit 2 ;;
  esac
done

# id | what is broken | file (under Library/Brenmoor) | perl substitution (s{...}{...}s)
#   [| known-fault tag of tests/sim/known_faults.txt that is this fault's]
# ("|" is written \x7c.) Each substitution must change the file; `old:REGEX` first means the fault is
# already in a tree that matches REGEX.
faults=(
  '1|window starts at the loss (no 60 s margin)|connection_state.cpp|s{w\.lo = [^;]*;}{w.lo = lost_t_;}'
  '2|window ends at recon*1000 (no +999)|connection_state.cpp|s{kSecondMs = 999}{kSecondMs = 0}'
  '3|a pass counts as complete when publishing stopped early|replay.cpp|s{to_end = publisher\.Run\(&read_all\);}{publisher.Run(&read_all);\n    to_end = true;}'
  '4|rotation overwrites the newest row|recording.cpp|s{order by TS asc, rowid asc}{order by TS desc, rowid desc}g'
  '5|keep-60 cutoff ignored|recording.cpp|s{g_connection\.KeepCutoff\(TheSettings\(\)\.brenmoor_keep60\)}{g_connection.KeepCutoff(false)}'
  '6|a drop for want of room not counted|recording.cpp|s{if \(kind == kDropped\) return g_stats\.Dropped\(why\);}{if (kind == kDropped) { if (why != DropReason::kNoRoom) g_stats.Dropped(why); return; }}'
  '7|kept store outage record not written on a loss|api.cpp|s{(g_connection\.Lost\([^;]*;)\s*if \(CurrentRun\(\) != nullptr\) SyncOutageRecord\(\);}{$1}'
  '8|recording-order part of the window dropped|connection_state.cpp|s{if \(!ids \x7c\x7c !rep_id}{if (true \x7c\x7c !ids \x7c\x7c !rep_id}'
  '9|group size one more than set|replay.cpp|s{const int want = TheSettings\(\)\.pacing\.group_size;}{const int want = TheSettings().pacing.group_size + 1;}'
  '10|size limit compared with > instead of >=|recording.cpp|s{!\(measured < TheStore\(\)\.limit_size\)}{(measured > TheStore().limit_size)}'
  '11|last partial group not sent|replay.cpp|s{if \(taken == 0\) break;}{if (taken < TheSettings().pacing.group_size) break;}'
  '12|capability packet not sent before its reports|replay.cpp|s{Publish\(cb, TheRegistry\(\)\.CapTopic\.get\(\), cap_packet_\)}{std::optional<int>(0)}'
  '13|no pause after each group|replay.cpp|s{GetClock\(\)\.Sleep\(TheSettings\(\)\.pacing\.pause_s[^;]*;}{}'
  '14|kept store age limit restarts at every start|outage.cpp|s{Rec\(\)\.age_at_start =\s*argv\[2\] != nullptr \? std::strtoull\(argv\[2\], nullptr, 10\) : 0;}{Rec().age_at_start = 0;}'
  '15|reports_replayed also counts refused groups|replay.cpp|s{if \(\*sent == 0\) (g_stats\.Replayed\(0,)}{$1}'
  '16|full-disk drop on the overwrite path counted as stored|recording.cpp|s{(if \(written\.full\(\)\) \{\s*TheStore\(\)\.disk_full\.Enter\(\);\s*TheStore\(\)\.disk_full\.Dropped\(\);\s*)return Outcome::Dropped\(DropReason::kDiskFull\);}{${1}return Outcome{Outcome::kOverwrote};}'
  '17|no wait before a pass|replay.cpp|s{clock\.Sleep\(PassWaitSeconds\(TheSettings\(\)\.pacing\)[^;]*;}{}'
  # The owed-outage faults. (24.2, a read resumed by position, and 24.4, a
  # report counted twice after a recovery, are retired: a read now resumes
  # from its last rowid and every report has one outcome, counted once; the
  # code they broke is gone.)
  '24.1|restart without a capability: the kept topics not used|registry.cpp|s{void OnceText::SetFallback\(const char\* text\) \{ SetIn\(fallback_, text\); \}}{void OnceText::SetFallback(const char*) {}}'
  '24.3|rotation by TS only after a clock step back|recording.cpp|s{if \(!TheStore\(\)\.ClockStepped\(\)\) return oldest;}{return oldest;}'
  '24.3b|reports a clock step put in the window not taken before the outage|recording.cpp|s{if \(std::optional<Candidate> c = FirstRecordedBefore\(h, \*owed, newest, keep\)\) return c;}{}'
  '24.3c|a clock step not kept with the carried outage|outage.cpp|s{TheStore\(\)\.SetClockStepped\(\);\s*Rec\(\)\.stored_step = true;}{Rec().stored_step = true;}'
  '24.4b|a report whose insert met corruption counted twice|recording.cpp|s{outcome = StoreRecovering\(\[&\] \{ return StoreRep\(h, msg, id, rcap_id, result\); \}\);}{outcome = StoreRep(h, msg, id, rcap_id, result);\n    if (TheSettings().brenmoor_keepstore && CorruptionPending() && RecoverCorruptStore()) {\n      outcome.Count();\n      outcome = StoreRep(h, msg, id, rcap_id, result);\n    }}'
  '24.5b|an older capability'"'"'s clean-up races a newer one (stored after the lock)|recording.cpp|s{std::lock_guard<std::mutex> lock\(h\.cap\.mux\);(\s*const int id = h\.cap\.CapID = NextId\(h\.cap\.CapID\);\s*)RecordingHook\("cap numbered"\);}{std::unique_lock<std::mutex> lock(h.cap.mux);${1}lock.unlock();\n  RecordingHook("cap numbered");}'
  '24.5c|an overwrite whose row vanished counted as stored|recording.cpp|s{(a row of its own\.\s*)return InsertOrDrop\(msg, id, rcap_id, result, met_full_disk\);}{${1}return Outcome{Outcome::kOverwrote};}'
  '24.5d|a handler registered during an outage gets no mark|connection_state.cpp|s{return owed_ && outage_\.marks\.emplace\(handler, rep_id\)\.second;}{return false;}'
  '24.5e|a store made afresh keeps the marks of the store before|lifecycle.cpp|s{g_connection\.NewStore\(\);}{}'
  '24.6|a pass completes only after the pause that follows its last group|replay.cpp|s{(  g_stats\.PassEnded\(to_end\);)}{  CallNoThrow([&] { publisher.FinishPause(); });\n$1}'
  '24.7|a kept store held on a full disk does not rotate|recording.cpp|s{const bool held = TheSettings\(\)\.brenmoor_keepstore && KeptStoreHeld\(\);}{const bool held = false;}'
  '24.8|totals not reconciled with the rows at start|stats.cpp|s{if \(const std::optional<uint64_t> since = NumberedSinceSave.*?lost_unsaved_ \+= expected - \*found;}{}s'
  '24.9|the full state ends at the first report stored (no hysteresis)|disk_full.cpp|s{if \(!size \x7c\x7c \(size_when_full_ && !\(\*size > \*size_when_full_\)\)\) return;\s*if \(FreeBytes\(\) < kSpaceAgainBytes\) return;}{}'
  # Hosts as integrators write them: one fault per mend of that work.
  '34.1|a pass stops at its count, and what the host records during it counts|replay.cpp|s{\(window_ != nullptr \? RecordedByPassStart\(h\) : ""\)(.*?)if \(!st\.ok\(\) \x7c\x7c !more\) break;}{("")${1}if (!st.ok() \x7c\x7c !more \x7c\x7c entry.NextIndex >= entry.RepNum()) break;}s'
  '34.2|reports whose capability the store lacks are not replayed|replay.cpp|s{if \(orphans\.RepCount > 0\) h\.batch\.bi\.push_back\(std::move\(orphans\)\);}{}'
  '34.2b|a pass of such reports alone waits for a capability topic|replay.cpp|s{if \(HostMissing\(false\)\) \{}{if (HostMissing(true)) \{}'
  '34.3|keep-60 drops the outage while the minute before the loss could give way|recording.cpp|s{if \(!oldest && cutoff && owed && read_ok\) \{}{if (false) \{}'
  '34.3b|keep-60 with a stepped clock spares the minute over the outage|recording.cpp|s{(the outage wins over its minute\)\.\s*)if \(owed->hi != UINT64_MAX\) \{}{${1}if (!cutoff && owed->hi != UINT64_MAX) \{}'
  '34.4|a host'"'"'s stamps long before the loss are not a clock step|recording.cpp|s{if \(g_connection\.StampedBeforeOutage\(msg\.ts\)\) TheStore\(\)\.SetClockStepped\(\);}{}'
  '34.4b|a reconnection before the loss is not a clock step|api.cpp|s{if \(g_connection\.ReconnectedBeforeLoss\(\)\) CurrentRun\(\)->store\.SetClockStepped\(\);}{}'
  '34.5|a twin later in the loader list takes the place of a handler whose tables failed|registry.cpp|s{why = "differs only in case from a handler earlier in the list";}{;}'
  '34.6|a long pass writes no store age|replay.cpp|s{(Sleep\(TheSettings\(\)\.pacing\.pause_s, &TheWorker\(\)\.isThreadRunning\);)\s*SyncStoreAge\(\);}{$1}'
  '34.7|a pass without the console trace leaves out the reports whose capability the store lacks|replay.cpp|s{b\.bi\.push_back\(std::move\(orphans\)\);\s*return;}{return;}'
  '34.8|a read by spans goes on one key too far after an empty span|sql.cpp|s{last_ = key - 1;}{last_ = key;}'
  '34.9|a callback taken away during a pass lets the pass complete unsent|replay.cpp|s{if \(topics && publish_CB\.load\(\) != nullptr\) return false;}{if (topics) return false;}'
  # (34.10, a row to overwrite that never gives its own room, is retired: when the
  # overwrite finds no room the handler's rows give way in rotation's order, the row
  # shown first, so that path gives the row's room too.)
  '34.11|a statement that failed inside a transaction is tried again after the full-disk hook|sql.cpp|s{ && standalone\) \{}{) \{}'
  '34.12|with a stepped clock a failed pick overwrites the oldest stamp|recording.cpp|s{if \(TheStore\(\)\.ClockStepped\(\) && g_connection\.OwedWindow\(h\.Name, id\)\) \{}{if (false) \{}'
  '34.13|an owed report stamped before its window is no sign of a step|recording.cpp|s{if \(oldest->ts != 0 && oldest->ts < owed->lo\) \{}{if (false) \{}'
  '34.14|numbering after a carried outage ignores its marks|outage.cpp|s{h->rep\.RepID = id;}{;}'
  '34.15|a loss mark that failed to be written is not written again|outage.cpp|s{Rec\(\)\.marks_pending = !written;}{;}'
  '34.16|a page the start'"'"'s check could not read moves the store aside|kept_store.cpp|s{ \x7c\x7c\s*row\.find\("failed to get page"\) != std::string::npos}{}'
  '34.17|tables without room are taken for an error|registry.cpp|s{if \(!CreateBothTables\(name, &no_space\)\) \{}{if (!CreateBothTables(name, &no_space)) \{ no_space = false;}'
  # The edges of a run: one fault per mend of that work.
  '35.1|a run does not hold its folder: a second agent takes it|lifecycle.cpp|s{if \(!run\.folder\.Take\(workdir\)\) return false;}{}'
  '35.2|what a store met outlives its run|kept_store.cpp|s{StoreDamage& TheDamage\(\) \{ return TheStore\(\)\.damage; \}}{StoreDamage& TheDamage() { static StoreDamage damage; return damage; }}'
  '35.3|log lines go to the host while the library holds its locks|log.cpp|s{if \(t_outer == nullptr\) t_outer = this;}{}'
  '35.4|capabilities not counted after a kill|stats.cpp|s{caps_recorded_ \+= \*since;}{}'
  '35.5|the start saves no ids with the totals|lifecycle.cpp|s{(AttachOutageRecord\(\);\s*//[^\n]*\n\s*//[^\n]*\n)\s*g_stats\.Save\(\);}{$1}'
  '35.6|keep-60: the minute gives way before a report above the window|recording.cpp|s{if \(owed->hi != UINT64_MAX\) \{\s*if \(std::optional<Candidate> c =\s*FirstOf\(sql\.oldest_above, \{std::to_string\(owed->hi\)\}, outside, nullptr\)\) \{\s*return c;\s*\}\s*\}\s*return FirstRecordedBefore}{return FirstRecordedBefore}'
  '35.7|a corrupt store that could not be emptied is not tried again|kept_store.cpp|s{\} else if \(!damage\.emptying_failed\) \{}{\} else if (reason.clear(), !damage.emptying_failed) \{}'
  '35.8|a run stopped from the replay thread shows as running|api.cpp|s{if \(run->worker\.bUninit\) return BRENMOOR_RUN_STOPPING;}{}'
  # Hosts that leave settings at their defaults.
  '36.1|the built-in group size one more than the guide gives|settings.h|s{int group_size = 5;}{int group_size = 6;}'
  # What the host behaviours of that work found.
  '36.2|a report during the start'"'"'s wait is not kept for the store|api.cpp|s{if \(KeptForTheStart\(false, rep, reptopic, result\)\) return;}{}'
  '36.3|on a full disk rows are deleted for a report no delete could make room for|recording.cpp|s{if \(written\.full\(\) && RowsCouldMakeRoom\(h, std::strlen\(text\) \+ ts_text\.size\(\)\)\) \{}{if (written.full()) \{}'
  '36.5|a start that failed drops what its wait was handed without a count|lifecycle.cpp|s{      DropWaitingMessages\(\*CurrentRun\(\)\);\n}{}'
  '36.4|on a full disk the row shown is spared while later ones give way|recording.cpp|s{if \(MakeRoom\(h, cutoff, -1, batch, id\) == 0\) break;}{if (MakeRoom(h, cutoff, victim->rowid, batch, id) == 0) break;}'
)

tests=(replay_test recording_test kept_store_test stats_test connection_test concurrency_test lifecycle_test registry_test)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brenmoor-mutate.XXXXXX")
src=$scratch/src
bld=$scratch/build
orig=$scratch/orig
cleanup() { [[ $keep -eq 1 ]] && echo "mutate: scratch tree kept at $scratch" || rm -rf "$scratch"; }
trap cleanup EXIT

echo "mutate: copying the tree to $src"
mkdir -p "$src"
(cd "$root" && git ls-files -co --exclude-standard -z | grep -zv '^build' |
  xargs -0 cp --parents -t "$src") || { echo "mutate: copy failed" >&2; exit 2; }
cp -r "$src/Library/Brenmoor" "$orig"
lib=$src/Library/Brenmoor

build() {
  cmake --build "$bld" -j"$jobs" --target brenmoor_sim "${tests[@]}" >"$scratch/build.log" 2>&1
}
echo "mutate: building (RelWithDebInfo)"
export CCACHE_BASEDIR=$src
cmake -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$scratch/cmake.log" 2>&1 &&
  build || { echo "mutate: the unmodified tree does not build, see $scratch/build.log" >&2; keep=1; exit 2; }

fresh_seeds=()
if [[ $fresh -gt 0 ]]; then
  for ((i = 0; i < fresh; ++i)); do fresh_seeds+=(--seed $(( (RANDOM << 30 | RANDOM << 15 | RANDOM) % 1000000000000 ))); done
fi

# Runs the simulator's fixed seeds: "caught (seed: check)" or "missed".
run_sim() {
  local out
  out=$("$bld/bin/brenmoor_sim" --seeds-file "$src/tests/sim/seeds.txt" --hours 24 \
        --tolerate "$tolerate" --no-shrink --stop-on-failure "$@" 2>&1)
  if [[ $? -eq 0 ]]; then echo "missed"; return; fi
  local seed check
  seed=$(printf '%s\n' "$out" | sed -n 's/^seed \([0-9]*\): FAILED.*/\1/p' | head -n 1)
  check=$(printf '%s\n' "$out" | sed -n 's/^  check failed: \([a-z0-9-]*\):.*/\1/p' | head -n 1)
  [[ -z $seed ]] && check=$(printf '%s\n' "$out" | tail -n 1)
  echo "caught ($seed: ${check:-crash})"
}

# Runs the unit tests: "caught (program)" or "missed".
run_units() {
  local t failed=()
  for t in "${tests[@]}"; do
    if ! timeout 300 "$bld/bin/$t" --gtest_brief=1 >"$scratch/$t.log" 2>&1; then failed+=("$t"); fi
  done
  if [[ ${#failed[@]} -gt 0 ]]; then echo "caught (${failed[*]})"; else echo "missed"; fi
}

echo "mutate: the unmodified tree"
tolerate=$src/tests/sim/known_faults.txt
base_sim=$(run_sim)
base_units=$(run_units)
echo "mutate: unmodified: simulator $base_sim, unit tests $base_units"
if [[ ${#fresh_seeds[@]} -gt 0 ]]; then
  echo "mutate: fresh seeds: $(printf '%s ' "${fresh_seeds[@]}" | sed 's/--seed //g')"
  base_fresh=$(run_sim "${fresh_seeds[@]}")
  echo "mutate: unmodified: fresh seeds $base_fresh"
fi

rows=()
tried=0 sim_caught=0 unit_caught=0 any_caught=0 core=0 core_sim=0 core_any=0
for entry in "${faults[@]}"; do
  IFS='|' read -r id what file edit present tag <<<"$entry"
  if [[ -n ${present:-} ]]; then old=${edit#old:}; edit=$present; else old=""; fi
  [[ -n $only && $only != *",$id,"* ]] && continue
  start=$(date +%s)
  # An owed-outage fault is run without its own known-fault line (the seeds
  # that show it then fail); the others' lines stay.
  tolerate=$src/tests/sim/known_faults.txt
  if [[ -n ${tag:-} ]]; then
    tolerate=$scratch/known_faults.txt
    grep -v "^$tag " "$src/tests/sim/known_faults.txt" >"$tolerate"
  fi
  cp "$orig/$file" "$lib/$file"
  how="edited"
  if [[ -n $old ]] && OLD=$old perl -0777 -ne 'exit(/$ENV{OLD}/s ? 0 : 1)' "$lib/$file"; then
    how="present"
  elif [[ $edit == restore:* ]]; then
    how="restored"
    if ! git -C "$root" show "${edit#restore:}:Library/Brenmoor/$file" >"$lib/$file" 2>/dev/null ||
       cmp -s "$orig/$file" "$lib/$file"; then
      rows+=("| $id | $what | does not apply (no old code at ${edit#restore:}) | | | |")
      cp "$orig/$file" "$lib/$file"
      continue
    fi
  elif ! EDIT=$edit perl -0777 -pi -e '$n += eval "\$_ =~ $ENV{EDIT}"; die $@ if $@;
                                     END { exit($n ? 0 : 1) }' "$lib/$file"; then
    rows+=("| $id | $what | does not apply | | | |")
    echo "mutate: $id does not apply (the code it breaks was rewritten)"
    continue
  elif cmp -s "$orig/$file" "$lib/$file"; then
    rows+=("| $id | $what | does not apply (no change) | | | |")
    continue
  fi
  if ! build; then
    rows+=("| $id | $what | does not build | | | |")
    echo "mutate: $id does not build, see below"; tail -n 20 "$scratch/build.log"
    cp "$orig/$file" "$lib/$file"
    continue
  fi
  sim=$(run_sim)
  fresh_col=""
  [[ ${#fresh_seeds[@]} -gt 0 ]] && fresh_col=$(run_sim "${fresh_seeds[@]}")
  units=$(run_units)
  cp "$orig/$file" "$lib/$file"
  ((++tried))
  [[ $sim == caught* ]] && ((++sim_caught))
  [[ $units == caught* ]] && ((++unit_caught))
  [[ $sim == caught* || $units == caught* || $fresh_col == caught* ]] && ((++any_caught))
  if [[ $id != *.* ]]; then
    ((++core))
    [[ $sim == caught* ]] && ((++core_sim))
    [[ $sim == caught* || $units == caught* ]] && ((++core_any))
  fi
  rows+=("| $id | $what | $how | $sim | ${fresh_col:--} | $units |")
  echo "mutate: $id ($how, $(( $(date +%s) - start )) s): simulator $sim; fresh ${fresh_col:--}; unit tests $units"
done
build >/dev/null 2>&1 || true

echo
echo "| # | Fault | How | Fixed seeds | Fresh seeds | Unit tests |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "mutate: unmodified tree: simulator $base_sim, unit tests $base_units"
echo "mutate: issue-25 faults: fixed seeds caught $core_sim of $core, with the unit tests $core_any of $core"
echo "mutate: all $tried faults tried: fixed seeds $sim_caught, unit tests $unit_caught, together $any_caught"
