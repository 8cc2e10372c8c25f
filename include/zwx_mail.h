/* Mail entry point of the library: one e-mail, with an optional attachment, over SMTP.
 *
 * Conventions:
 *  1. The strings are the caller's, NUL-terminated and only read. A NULL server, recipient,
 *     sender, subject or text counts as the empty string; a NULL attachName gives an attachment
 *     named "".
 *  2. There is an attachment only when attachData is not NULL and attachLen is not 0; its bytes
 *     travel Base64-encoded. A text of ASCII in lines of at most 998 octets travels as us-ascii
 *     7bit text, its line ends as CR LF; any other text travels Base64-encoded as utf-8, so the
 *     recipient reads its bytes unchanged. The message has a Date header; the envelope's
 *     addresses are put in angle brackets when they have none.
 *  3. The call runs the whole SMTP conversation on the caller's thread and blocks until the
 *     server has answered the end of the data (each reply as a whole is bounded by the network
 *     layer's receive time-out, the one to the end of the data by twice that). The server is
 *     reached on port 25, in the clear, without authentication.
 *  4. Several calls may run at once on different threads; each has its own connection.
 *  5. The first call of any entry point in the process starts the client; a mail passes no
 *     start-up options, whatever the options argument holds (it is not used).
 *  6. Results (RQX_Status values, zwx_status.h):
 *       0  the server accepted the message (250 to the end of the data);
 *       1  a CR or LF in sender, recipient, subject or attachName, or a subject or attachName
 *          over 998 octets: refused, nothing sent;
 *       3  storage exhausted (the message, if begun, is not completed);
 *       4  a fault ended the call;
 *      32  the connection, a send or a receive failed, or a reply was not the expected one;
 *      43  the server's greeting did not fit the 4096-byte reply record;
 *      any other value: the client start-up's failure.
 *     The one line "Connection established with SMTP Server "<server>"" is written to standard
 *     output once the server has answered HELO.
 */
#ifndef ZWX_MAIL_H
#define ZWX_MAIL_H

#include "zwx_export.h"

ZWX_EXTERN_C ZWX_EXPORT int ZWX_SendMail(unsigned int options, char* smtpServer, char* recipient,
                                         char* sender, char* subject, char* text,
                                         char* attachName, void* attachData,
                                         unsigned int attachLen);

#endif
