#!/usr/bin/env bash
# Not part of CI: builds the node with sanitizers into folders of their own and runs the suite.
#   scripts/sanitize.sh            ASan + UBSan over the whole suite (build-asan/)
#   scripts/sanitize.sh thread     TSan over the concurrency tests (build-tsan/)
# Extra arguments go to ctest; for thread they take the place of the default test selection
# (scripts/sanitize.sh thread -j2 runs the whole suite under TSan).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-address}"
# Reports name functions and lines through clang 16's own symbolizer.
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[[ $# -gt 0 ]] && shift

case "$mode" in
  address)
    export KOVRA_BUILD_DIR="$root/build-asan"
    export KOVRA_CMAKE_ARGS="-DKOVRA_SANITIZE=address,undefined -DKOVRA_BUILD_BENCH=OFF"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:external_symbolizer_path=$symbolizer"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # ListenerTest.AcceptFailuresAreLoggedOncePerBurst uses up the descriptors on purpose. UBSan's
    # vptr check reads memory through a pipe of its own, which it cannot open then, so it takes
    # every object it checks meanwhile for one with a bad vptr. The normal suite runs the test.
    exec bash "$root/scripts/test.sh" -E '^ListenerTest\.AcceptFailuresAreLoggedOncePerBurst$' "$@"
    ;;
  thread)
    export KOVRA_BUILD_DIR="$root/build-tsan"
    export KOVRA_CMAKE_ARGS="-DKOVRA_SANITIZE=thread -DKOVRA_BUILD_BENCH=OFF"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp:external_symbolizer_path=$symbolizer"
    if [[ $# -eq 0 ]]; then
      set -- -R "Task|Cancellation|Async|Runtime|ContextExecutor|Log|Writer|Checkpointer|KvStoreContract|SqliteKvStore|PostgresKvStore|PgDatabase|PgConnection|PoolTest|LoopPools|PublishChannel|PublisherTest|BrokerServerTest|DeliveryLoopTest|LocalBackendTest|SessionStreamHub|AgentExecutor|Outside|WaitQueue|BoundedQueue|WorkerTurn|EventHandler|McpRegistry|ChatApi|ChannelMessageHandlers|SubscriptionTest|Shutdown"
    fi
    exec bash "$root/scripts/test.sh" "$@"
    ;;
  *)
    echo "usage: scripts/sanitize.sh [address|thread] [ctest arguments]" >&2
    exit 2
    ;;
esac
