/* SPDX-License-Identifier: MIT */
/* A library with the same name and version as the real one but without vaduv_Ping,
 * which every program calls. */
#include "defines.h"

/* Stub entry points that do no work: arguments are discarded, nothing is stored between calls, and
   so their order does not matter. Calls that would start, send or configure something return -1,
   while vaduv_Disable returns 0. */
int16_t VADUV_CALL vaduv_Enable(uint16_t p) { (void)p; return -1; }
int16_t VADUV_CALL vaduv_Disable(void) { return 0; }
void VADUV_CALL vaduv_SetCallback(TCommandCallback c, TStatusCallback s) { (void)c; (void)s; }
int16_t VADUV_CALL vaduv_SetKey(const uint8_t *k, const uint8_t *n) { (void)k; (void)n; return -1; }
int16_t VADUV_CALL vaduv_SetIdentity(const char *i, const char *p) { (void)i; (void)p; return -1; }
/* A constant, whatever call came before, even after vaduv_Disable has returned 0. */
int VADUV_CALL vaduv_LastError(void) { return VADUV_ERR_SYSTEM; }
const char *VADUV_CALL vaduv_LastErrorDetail(void) { return ""; }
const char *VADUV_CALL vaduv_StrError(int code) { (void)code; return ""; }
/* A caller that takes the major number as version >> 16 gets 0. */
uint32_t VADUV_CALL vaduv_Version(void) { return 0; }
const char *VADUV_CALL vaduv_VersionString(void) { return ""; }
int16_t VADUV_CALL vaduv_SendStatus(const char *ip, uint16_t port, const char *r, int32_t ch,
    const char *e, int16_t st)
{ (void)ip; (void)port; (void)r; (void)ch; (void)e; (void)st; return -1; }

/* One body serves the three requests because their parameter lists are identical; the casts to
   void keep unused-parameter warnings quiet. */
#define REQUEST(name) \
    int16_t VADUV_CALL name(const char *ip, uint16_t port, const char *r, int32_t ch, \
        const char *e, const char *u, const char *c, const char *d, const char *id, int32_t t) \
    { (void)ip; (void)port; (void)r; (void)ch; (void)e; (void)u; (void)c; (void)d; (void)id; \
      (void)t; return -1; }
/* No semicolon follows, since each expansion already ends in a function body. */
REQUEST(vaduv_StartRec)
REQUEST(vaduv_StopRec)
REQUEST(vaduv_SetFields)
int32_t VADUV_CALL vaduv_PeersFileState(uint32_t *l, char *r, uint32_t n) { (void)l; (void)r; (void)n; return -1; }
/* Neither l nor r is written, so the caller's line number and reason buffer keep their earlier
   contents. */
int32_t VADUV_CALL vaduv_CheckPeersFile(const char *f, uint32_t *l, char *r, uint32_t n)
{ (void)f; (void)l; (void)r; (void)n; return -1; }
