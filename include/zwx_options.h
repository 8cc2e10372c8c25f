/* Option words and flag bits shared across the library and with the host. */
#ifndef ZWX_OPTIONS_H
#define ZWX_OPTIONS_H

/* Option word of the exported entry points. */
#define ZWX_OPT_HQS 0x80000000u
#define ZWX_OPT_VANTEX 0x40000000u
#define ZWX_OPT_SAVE_ONLY 0x20000000u
#define ZWX_OPT_STATUS_MANAGED 0x10000000u
#define ZWX_OPT_NO_NOTIFY 0x08000000u
#define ZWX_OPT_REPAIR 0x04000000u /* compared with the whole word */
#define ZWX_OPT_CHECK_ROWSIZE 0x02000000u
#define ZWX_OPT_CHECK_HISTSIZE 0x01000000u

/* optionFlags of RQExporterParameters. */
#define ZWX_PARM_P1 0x80000000u
#define ZWX_PARM_P2 0x40000000u
#define ZWX_PARM_P3 0x20000000u
#define ZWX_PARM_P4 0x10000000u
#define ZWX_PARM_P5 0x08000000u
#define ZWX_PARM_P6 0x04000000u
#define ZWX_PARM_P7 0x02000000u
#define ZWX_PARM_P8 0x01000000u
#define ZWX_PARM_STATUS_MANAGED 0x00200000u
#define ZWX_PARM_REPAIR 0x00100000u

/* environmentFlags of the global settings. */
#define ZWX_ENV_WELLKNOWNPORT 0x80000000u
#define ZWX_ENV_EXPORT_DEBUG 0x08000000u
#define ZWX_ENV_DUMPDATA 0x04000000u

/* processFlags of the global settings. */
#define ZWX_GP_GLB_DETECTED 0x80000000u
#define ZWX_GP_CLIENT_LISTEN 0x20000000u
#define ZWX_GP_NO_LISTEN 0x08000000u

/* Timer options of RQTimer::addTimer. */
#define ZWX_TIMER_PERIODIC 0x80000000u
#define ZWX_TIMER_ALIGN 0x20000000u
#define ZWX_TIMER_IMMEDIATE 0x10000000u

#endif
