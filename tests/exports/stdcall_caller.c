/* SPDX-License-Identifier: MIT */
/* A 32-bit program calling the DLL as its users do: both handlers registered, a listener on,
 * requests and status reports sent to it, plain and sealed, every entry point called. On
 * 32-bit Windows each call is __stdcall (the callee pops its arguments): the stack pointer is
 * read around every call into the DLL and must come back where it was, so that a DLL that
 * pops more or less than its callers push fails here at run time rather than corrupting a
 * caller's stack later. The arguments that reach the handlers are compared with those sent
 * (their order and sizes are the other half of the contract). With --wrong-convention it calls
 * vaduv_Ping through a pointer of the caller-pops convention, to show that the check sees the
 * difference. */
#include <vaduv/defines.h>

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void fail(const char *what)
{
    printf("FAIL: %s\n", what);
    ++failures;
}

#if defined(__i386__)
#define STACK_POINTER(out) __asm__ volatile("movl %%esp, %0" : "=r"(out))
#elif defined(__x86_64__)
#define STACK_POINTER(out) __asm__ volatile("movq %%rsp, %0" : "=r"(out))
#endif

static void compareStack(const char *call, uintptr_t before, uintptr_t after)
{
    if (before != after) {
        printf("FAIL: %s: the stack pointer moved by %ld bytes across the call\n", call,
               (long)(after - before));
        ++failures;
    }
}

/* Evaluates CALL (an expression of any type) with the stack pointer read before and after. */
#define CHECKED(call)                                                                          \
    __extension__({                                                                            \
        uintptr_t before_, after_;                                                             \
        STACK_POINTER(before_);                                                                \
        __typeof__(call) result_ = (call);                                                     \
        STACK_POINTER(after_);                                                                 \
        compareStack(#call, before_, after_);                                                  \
        result_;                                                                               \
    })
#define CHECKED_VOID(call)                                                                     \
    do {                                                                                       \
        uintptr_t before_, after_;                                                             \
        STACK_POINTER(before_);                                                                \
        call;                                                                                  \
        STACK_POINTER(after_);                                                                 \
        compareStack(#call, before_, after_);                                                  \
    } while (0)

static void failHow(const char *how, const char *what)
{
    printf("FAIL: %s: %s (reason %d)\n", how, what, CHECKED(vaduv_LastError()));
    ++failures;
}

/* What the handlers saw; written on the receiver thread, read after the request returned. */
static volatile LONG commands, statuses;
static char lastCommand[32];
static int commandFieldsOk = 1, statusFieldsOk = 1;

static void VADUV_CALL onCommand(const char *command, const char *recorderId, int16_t channel,
                                 const char *extension, const char *user, const char *comment,
                                 const char *dialedNumber, const char *callerId, int16_t callType)
{
    snprintf(lastCommand, sizeof lastCommand, "%s", command);
    if (strcmp(recorderId, "R01") != 0 || channel != -2 || strcmp(extension, "201") != 0
        || strcmp(user, "Jo\xe3o") != 0 || strcmp(comment, "c") != 0
        || strcmp(dialedNumber, "5551234") != 0 || strcmp(callerId, "5559876") != 0
        || callType != VADUV_CALL_OUTGOING)
        commandFieldsOk = 0;
    InterlockedIncrement(&commands);
}

static void VADUV_CALL onStatus(const char *command, const char *recorderId, int32_t channel,
                                const char *extension, int16_t status)
{
    if (strcmp(command, VADUV_CMD_STATUS) != 0 || strcmp(recorderId, "R01") != 0
        || channel != 70000 || strcmp(extension, "201") != 0 || status != VADUV_STATUS_RECORDING)
        statusFieldsOk = 0;
    InterlockedIncrement(&statuses);
}

/* The handlers run before the acknowledgement leaves, but the request's return and the
 * handler's last store are on different threads: wait for the count. */
static int waitFor(volatile LONG *count, LONG want)
{
    for (int i = 0; i < 200 && *count < want; ++i)
        Sleep(10);
    return *count >= want;
}

typedef int16_t (*CallerPopsPing)(const char *, uint16_t);

static void wrongConvention(uint16_t port)
{
    CallerPopsPing ping = (CallerPopsPing)(void (*)(void))GetProcAddress(
        GetModuleHandleA("vaduv.dll"), "vaduv_Ping");
    if (!ping) {
        fail("vaduv_Ping not found by name");
        ExitProcess(1);
    }
    CHECKED(ping("127.0.0.1", port));
    /* Out at once: returning would use a stack this call may have moved. */
    fflush(stdout);
    ExitProcess(failures ? 3 : 0);
}

static void requests(uint16_t port, const char *how)
{
    const LONG before = commands;
    if (CHECKED(vaduv_StartRec("127.0.0.1", port, "R01", -2, "201", "Jo\xe3o", "c", "5551234",
                               "5559876", VADUV_CALL_OUTGOING)) != 0
        || !waitFor(&commands, before + 1) || strcmp(lastCommand, VADUV_CMD_RECORD) != 0)
        failHow(how, "start request not handled");
    if (CHECKED(vaduv_SetFields("127.0.0.1", port, "R01", -2, "201", "Jo\xe3o", "c", "5551234",
                                "5559876", VADUV_CALL_OUTGOING)) != 0
        || !waitFor(&commands, before + 2) || strcmp(lastCommand, VADUV_CMD_SET_FIELDS) != 0)
        failHow(how, "set-fields request not handled");
    if (CHECKED(vaduv_StopRec("127.0.0.1", port, "R01", -2, "201", "Jo\xe3o", "c", "5551234",
                              "5559876", VADUV_CALL_OUTGOING)) != 0
        || !waitFor(&commands, before + 3) || strcmp(lastCommand, VADUV_CMD_STOP_REC) != 0)
        failHow(how, "stop request not handled");
    const LONG statusBefore = statuses;
    if (CHECKED(vaduv_SendStatus("127.0.0.1", port, "R01", 70000, "201", VADUV_STATUS_RECORDING))
            != 0
        || !waitFor(&statuses, statusBefore + 1))
        failHow(how, "status report not handled");
    if (CHECKED(vaduv_Ping("127.0.0.1", port)) < 0)
        failHow(how, "ping not answered");
}

int main(int argc, char **argv)
{
    uint16_t port = (uint16_t)(argc > 1 ? atoi(argv[1]) : 15630);
    CHECKED_VOID(vaduv_SetCallback(onCommand, onStatus));
    int16_t enabled = -1;
    for (int tries = 0; tries < 16 && enabled != 0; ++tries)
        if ((enabled = CHECKED(vaduv_Enable(port))) != 0)
            ++port;
    if (enabled != 0) {
        printf("FAIL: no port to listen on near %u\n", (unsigned)port);
        return 1;
    }
    if (argc > 2 && strcmp(argv[2], "--wrong-convention") == 0)
        wrongConvention(port);

    requests(port, "plain");
    static const uint8_t key[VADUV_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    if (CHECKED(vaduv_SetKey(key, NULL)) == 0) {
        requests(port, "sealed");
        CHECKED(vaduv_SetKey(NULL, NULL));
    } else if (CHECKED(vaduv_LastError()) != VADUV_ERR_KEY_UNSUPPORTED) {
        fail("vaduv_SetKey refused a key");
    }
    if (CHECKED(vaduv_SetIdentity(NULL, NULL)) != 0)
        fail("vaduv_SetIdentity(NULL, NULL) refused");
    uint32_t line = 7;
    char reason[128] = "x";
    if (CHECKED(vaduv_PeersFileState(&line, reason, sizeof reason)) != VADUV_PEERS_OFF || line != 0
        || reason[0])
        fail("vaduv_PeersFileState with identities off");
    /* A file that is not there: every argument is used (the reason fits its buffer). */
    if (CHECKED(vaduv_CheckPeersFile("no-such.peers", &line, reason, sizeof reason)) != VADUV_PEERS_CLOSED
        || !reason[0] || strlen(reason) >= sizeof reason)
        fail("vaduv_CheckPeersFile of a missing file");
    /* A failure, for the reason entry points to have something to say. */
    if (CHECKED(vaduv_Ping("0.0.0.0", port)) != -1 || CHECKED(vaduv_LastError()) != VADUV_ERR_BAD_ADDRESS)
        fail("vaduv_Ping to 0.0.0.0 was not refused as a bad address");
    if (!CHECKED(vaduv_LastErrorDetail()) || !*CHECKED(vaduv_StrError(VADUV_ERR_BAD_ADDRESS)))
        fail("no reason text");
    if (CHECKED(vaduv_Version()) == 0 || !*CHECKED(vaduv_VersionString()))
        fail("no version");
    if (CHECKED(vaduv_Disable()) != 0)
        fail("vaduv_Disable failed");

    if (!commandFieldsOk)
        fail("a command handler received other arguments than were sent");
    if (!statusFieldsOk)
        fail("the status handler received other arguments than were sent");
    if (failures)
        return 1;
    printf("%ld commands and %ld status reports handled; the stack pointer came back after every "
           "call\n",
           (long)commands, (long)statuses);
    return 0;
}
