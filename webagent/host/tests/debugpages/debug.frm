<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<HTML>
<HEAD><TITLE><!=DebugTitle>Web Agent Debug<!/DebugTitle></TITLE></HEAD>
<BODY BGCOLOR="#FFFFFF">
<H3><!=DebugTitle>Web Agent Debug<!/DebugTitle>: <!.StringSystemName></H3>
<P><A HREF="/dbgdump.htm?Size=64"><!=Dump>Memory dump<!/Dump></A> | <A HREF="/dbgtags.htm"><!=Tags>Tags<!/Tags></A></P>
<DIV ID="categories"><!.DebugCategoriesForm></DIV>
<DIV ID="hold"><!.DebugHoldRequests></DIV>
<DIV ID="file"><!.DebugFileInformation></DIV>
</BODY>
</HTML>
