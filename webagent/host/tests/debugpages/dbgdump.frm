<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<HTML>
<HEAD><TITLE><!=DumpTitle>Web Agent Memory<!/DumpTitle></TITLE></HEAD>
<BODY BGCOLOR="#FFFFFF">
<DIV ID="dump"><!.DebugMemoryHexDump></DIV>
<DIV ID="pools"><!.DebugPoolInformation></DIV>
<SCRIPT LANGUAGE="JavaScript">
<!--
<!.DebugActiveRequests>
<!.DebugMemoryObject>
// -->
</SCRIPT>
</BODY>
</HTML>
