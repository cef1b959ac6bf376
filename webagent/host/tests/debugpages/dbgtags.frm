<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<HTML>
<HEAD><TITLE><!=TagsTitle>Web Agent Tags<!/TagsTitle></TITLE></HEAD>
<BODY BGCOLOR="#FFFFFF">
<TABLE ID="tags" BORDER=1>
<!.TableDisplayTags>
</TABLE>
</BODY>
</HTML>
