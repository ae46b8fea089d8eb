/* The plugin exports nothing, but the linker writes an export directory for
   every DLL, a section of its own (512 bytes of file). Dropped: the DLL then
   has no export table at all, as it has no exports. Added to the linker's
   own script (INSERT), which it otherwise leaves as it is. */
SECTIONS
{
  /DISCARD/ : { *(.edata) }
}
INSERT BEFORE .idata;
