#!/usr/bin/env python3
# The longest functions of a source tree: scripts/function_lengths.py src [count]
# Function lengths in a source tree: a definition begins on a line at column 0 that
# is no comment, preprocessor line, namespace, type or initialised object, and whose
# text up to the first "{" (possibly over several lines) holds "(" and ends in ")",
# "const", "override" or an initialiser list; it ends at the next line that is "}".
import os,re,sys
root=sys.argv[1]; res=[]
skip=re.compile(r'(namespace|struct|class|enum|union|extern|//|#|template|using|typedef)\b|.*=\s*\{?$|.*\]\s*=')
for dp,_,fs in os.walk(root):
  for f in fs:
    if not f.endswith(('.cpp','.h')): continue
    p=os.path.join(dp,f); L=open(p,errors='replace').read().split('\n'); i=0
    while i<len(L):
      l=L[i]
      if l and not l[0].isspace() and l[0] not in '}/#' and not skip.match(l):
        j=i; sig=l
        while not sig.rstrip().endswith(('{',';')) and j+1<len(L) and j-i<8: j+=1; sig+=' '+L[j].strip()
        if sig.rstrip().endswith('{') and '(' in sig and not skip.match(sig):
          k=j+1
          while k<len(L) and L[k]!='}': k+=1
          m=re.search(r'([\w:~]+)\s*\(',sig)
          res.append((k-i+1,p,m.group(1) if m else sig[:40])); i=k
      i+=1
res.sort(reverse=True)
for n,p,nm in res[:int(sys.argv[2]) if len(sys.argv)>2 else 10]: print(n,nm,p)
